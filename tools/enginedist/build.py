#!/usr/bin/env python3
"""Packs this machine's Debian PostgreSQL, MariaDB and Redis into engine archives.

Run through build.sh, which makes sure the packages are installed:

    build.py OUTDIR [BASE_URL]

OUTDIR receives
    binaries/ENGINE/VERSION/PLATFORM.tar.gz   one per engine
    binaries/redis/VERSION/PLATFORM.zip       Redis once more, as zip
    index.json                                every archive with its digest and size
    manifest.json                             a release manifest naming BASE_URL

Each archive holds one top folder ENGINE-VERSION with the engine's tree. Shared
libraries that the engine's executables load and that a minimal Debian system
lacks are copied into the tree's lib/ folder, which the application puts on the
library path of every engine tool.
"""

import datetime
import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

DEFAULT_BASE_URL = "http://127.0.0.1:8479"

# glibc's own libraries must come from the system that runs the engine: they
# have to match its dynamic loader.
NEVER_BUNDLE = re.compile(
    r"^(ld-linux.*|libc\.so\..*|libm\.so\..*|libdl\.so\..*|libpthread\.so\..*|"
    r"librt\.so\..*|libresolv\.so\..*|libutil\.so\..*|libanl\.so\..*|linux-vdso.*)$")

# The archive listed in the manifest for each engine; Redis goes as zip so the
# application's zip unpacker meets a real engine too.
MANIFEST_FORMAT = {"postgresql": "tar.gz", "mariadb": "tar.gz", "redis": "zip"}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, stdout=subprocess.PIPE, **kw).stdout


def platform_key():
    arch = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64"}
    machine = platform.machine().lower()
    return f"linux-{arch.get(machine, machine)}"


VERSION_PACKAGES = {"postgresql": "postgresql-15", "mariadb": "mariadb-server-core",
                    "redis": "redis-tools"}
_versions = {}


def upstream_version(package):
    """The upstream part of a Debian version: 1:10.11.19-0+deb12u1 -> 10.11.19."""
    if not _versions:
        out = run(["dpkg-query", "-W", "-f=${Package}\t${Version}\n", *VERSION_PACKAGES.values()])
        for line in out.splitlines():
            name, _, version = line.partition("\t")
            _versions[name] = version
    v = _versions[package].strip()
    v = v.split(":", 1)[-1]
    v = v.rsplit("-", 1)[0] if "-" in v else v
    return re.split(r"[+~]", v)[0]


def base_packages():
    """Packages every Debian system has: the required and essential ones and
    everything they depend on."""
    fmt = ("${db:Status-Abbrev}\t${Package}\t${Priority}\t${Essential}\t${Protected}\t"
           "${Provides}\t${Pre-Depends}, ${Depends}\n")
    installed, provides = {}, {}
    for line in run(["dpkg-query", "-W", "-f=" + fmt]).splitlines():
        fields = line.split("\t")
        if len(fields) != 7 or not fields[0].startswith("ii"):
            continue
        _, pkg, prio, essential, protected, prov, deps = fields
        installed[pkg] = (prio == "required" or essential == "yes" or protected == "yes", deps)
        for p in prov.split(","):
            name = p.strip().split(" ")[0].split(":")[0]
            if name:
                provides.setdefault(name, []).append(pkg)

    def resolve(group):
        for alt in group.split("|"):
            name = alt.strip().split(" ")[0].split(":")[0]
            if name in installed:
                return name
            if name in provides:
                return provides[name][0]
        return None

    todo = [p for p, (root, _) in installed.items() if root]
    seen = set(todo)
    while todo:
        pkg = todo.pop()
        for group in installed[pkg][1].split(","):
            dep = resolve(group) if group.strip() else None
            if dep and dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def owners(paths):
    """Maps each path that a package owns to that package."""
    result = {}
    if not paths:
        return result
    out = subprocess.run(["dpkg", "-S", *sorted(paths)], text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    for line in out.splitlines():
        if line.startswith("diversion by"):
            continue
        pkgs, _, path = line.partition(": ")
        result[path.strip()] = pkgs.split(",")[0].strip().split(":")[0]
    return result


def is_elf(path):
    if path.is_symlink() or not path.is_file():
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed_libraries(elf):
    """(resolved libraries, missing sonames) of one ELF file, as ldd sees them."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    proc = subprocess.run(["ldd", str(elf)], text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=env)
    libs, missing = [], []
    for line in proc.stdout.splitlines():
        m = re.match(r"\s*(\S+) => (.*) \(0x", line)
        if m:
            libs.append(m.group(2).strip())
        elif "=> not found" in line:
            missing.append(line.split()[0])
    return libs, missing


def variants(path):
    """The names a library may be registered under with or without merged /usr."""
    real = os.path.realpath(path)
    out = set()
    for p in (path, real):
        out.add(p)
        out.add(p[4:] if p.startswith("/usr/") else "/usr" + p)
    return out


def bundle_libraries(tree, elfs, base):
    """Copies into tree/lib every library the ELF files load that no base package
    provides (an unowned library is copied too)."""
    wanted = {}
    for elf in elfs:
        libs, missing = needed_libraries(elf)
        if missing:
            raise SystemExit(f"enginedist: {elf} needs {', '.join(missing)}, not installed")
        for lib in libs:
            wanted.setdefault(os.path.basename(lib), lib)
    all_variants = set()
    for lib in wanted.values():
        all_variants |= variants(lib)
    owner = owners(all_variants)
    lib_dir = tree / "lib"
    lib_dir.mkdir(parents=True, exist_ok=True)
    bundled = []
    for name, lib in sorted(wanted.items()):
        if NEVER_BUNDLE.match(name):
            continue
        pkgs = {owner[v] for v in variants(lib) if v in owner}
        if pkgs & base:
            continue
        shutil.copyfile(os.path.realpath(lib), lib_dir / name)
        os.chmod(lib_dir / name, 0o644)
        bundled.append(f"{name} ({', '.join(sorted(pkgs)) or 'no package'})")
    return bundled


def copy_files(src_dir, dst_dir, names):
    dst_dir.mkdir(parents=True, exist_ok=True)
    for n in names:
        shutil.copy2(src_dir / n, dst_dir / n, follow_symlinks=False)


def stage_postgresql(tree, base):
    """Debian's tree shape: the tools find their share folder only relative to
    lib/postgresql/MAJOR/bin."""
    version = upstream_version(VERSION_PACKAGES["postgresql"])
    major = version.split(".")[0]
    src = Path(f"/usr/lib/postgresql/{major}")
    pg = tree / "lib" / "postgresql" / major
    shutil.copytree(src / "bin", pg / "bin", symlinks=True)
    # The JIT provider drags in LLVM (over 100 MB); without it the server runs
    # with JIT unavailable.
    shutil.copytree(src / "lib", pg / "lib", symlinks=True,
                    ignore=lambda d, names: [n for n in names if n.startswith("llvmjit") or
                                             n == "bitcode"] if Path(d) == src / "lib" else [])
    shutil.copytree(Path(f"/usr/share/postgresql/{major}"), tree / "share" / "postgresql" / major,
                    symlinks=True)
    os.symlink(f"lib/postgresql/{major}/bin", tree / "bin")
    elfs = [p for p in sorted(pg.rglob("*")) if is_elf(p)]
    return version, bundle_libraries(tree, elfs, base)


def stage_mariadb(tree, base):
    version = upstream_version(VERSION_PACKAGES["mariadb"])
    bin_dir = tree / "bin"
    bin_dir.mkdir(parents=True)
    shutil.copy2("/usr/sbin/mariadbd", bin_dir / "mariadbd")
    shutil.copy2("/usr/bin/mariadb-admin", bin_dir / "mariadb-admin")
    shutil.copy2("/usr/bin/mariadb", bin_dir / "mariadb")
    os.symlink("mariadb-admin", bin_dir / "mysqladmin")
    os.symlink("mariadb", bin_dir / "mysql")
    plugin_src = Path("/usr/lib/mysql/plugin")
    plugins = []
    for p in sorted(plugin_src.iterdir()):
        # A plugin whose libraries are not installed cannot load here either.
        if p.suffix == ".so" and not needed_libraries(p)[1]:
            plugins.append(p.name)
    copy_files(plugin_src, tree / "lib" / "plugin", plugins)
    share_src = Path("/usr/share/mysql")
    share = tree / "share" / "mysql"
    copy_files(share_src, share, sorted(p.name for p in share_src.glob("*.sql")))
    shutil.copytree(share_src / "english", share / "english")
    shutil.copytree(share_src / "charsets", share / "charsets")
    elfs = [bin_dir / "mariadbd", bin_dir / "mariadb-admin", bin_dir / "mariadb"]
    elfs += [tree / "lib" / "plugin" / p for p in plugins]
    return version, bundle_libraries(tree, elfs, base)


def stage_redis(tree, base):
    version = upstream_version(VERSION_PACKAGES["redis"])
    bin_dir = tree / "bin"
    bin_dir.mkdir(parents=True)
    # Debian's redis-server is a link to redis-check-rdb; the program picks its
    # role from the name it runs under, so the copy must be named redis-server.
    shutil.copy2(os.path.realpath("/usr/bin/redis-server"), bin_dir / "redis-server")
    shutil.copy2("/usr/bin/redis-cli", bin_dir / "redis-cli")
    elfs = [bin_dir / "redis-server", bin_dir / "redis-cli"]
    return version, bundle_libraries(tree, elfs, base)


STAGERS = [("postgresql", stage_postgresql), ("mariadb", stage_mariadb), ("redis", stage_redis)]


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def pack(staging, top, out, fmt):
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    if tmp.exists():
        tmp.unlink()
    if fmt == "tar.gz":
        subprocess.run(["tar", "-C", str(staging), "--sort=name", "--owner=0", "--group=0",
                        "--numeric-owner", "-czf", str(tmp), top], check=True)
    else:
        # -y keeps symbolic links as links.
        subprocess.run(["zip", "-q", "-r", "-y", "-X", str(tmp), top], check=True, cwd=staging)
    os.replace(tmp, out)


def cache_key(key_platform, versions):
    h = hashlib.sha256()
    h.update(Path(__file__).read_bytes())
    h.update(key_platform.encode())
    for engine, version in versions:
        h.update(f"{engine}={version};".encode())
    return h.hexdigest()


def build_archives(out, key_platform):
    base = base_packages()
    staging = out / ".staging"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    archives = []
    for engine, stage in STAGERS:
        scratch = staging / engine
        scratch.mkdir()
        version, bundled = stage(scratch, base)
        top = f"{engine}-{version}"
        scratch.rename(staging / top)
        print(f"enginedist: {engine} {version}: bundled {len(bundled)} libraries: "
              f"{'; '.join(bundled)}", flush=True)
        formats = ["tar.gz", "zip"] if engine == "redis" else ["tar.gz"]
        for fmt in formats:
            rel = f"binaries/{engine}/{version}/{key_platform}.{fmt}"
            pack(staging, top, out / rel, fmt)
            archives.append({"engine": engine, "version": version, "format": fmt, "path": rel,
                             "top": top, "sha256": sha256_of(out / rel),
                             "size": (out / rel).stat().st_size})
    shutil.rmtree(staging, ignore_errors=True)
    return archives


def write_json(path, doc):
    tmp = path.with_name(path.name + f".{os.getpid()}.tmp")
    tmp.write_text(json.dumps(doc, indent=2) + "\n")
    os.replace(tmp, path)


def manifest_for(index, base_url):
    engines = {}
    for a in index["archives"]:
        if MANIFEST_FORMAT.get(a["engine"]) != a["format"]:
            continue
        entry = {"url": f"{base_url.rstrip('/')}/{a['path']}", "sha256": a["sha256"],
                 "bin_subpath": "bin", "lib_subpath": "lib"}
        engines.setdefault(a["engine"], {"versions": []})["versions"].append(
            {"version": a["version"], "platforms": {index["platform"]: entry}})
    return {"version": 1, "updated_at": index["built_at"], "engines": engines}


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: build.py OUTDIR [BASE_URL]")
    out = Path(sys.argv[1]).resolve()
    base_url = sys.argv[2] if len(sys.argv) == 3 else DEFAULT_BASE_URL
    out.mkdir(parents=True, exist_ok=True)
    key_platform = platform_key()
    versions = [(engine, upstream_version(pkg)) for engine, pkg in VERSION_PACKAGES.items()]
    key = cache_key(key_platform, versions)

    with open(out / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        index_path = out / "index.json"
        index = None
        if index_path.exists():
            try:
                index = json.loads(index_path.read_text())
            except ValueError:
                index = None
        fresh = (index is not None and index.get("key") == key and
                 all((out / a["path"]).is_file() and (out / a["path"]).stat().st_size == a["size"]
                     for a in index.get("archives", [])))
        if not fresh:
            print(f"enginedist: building archives for {key_platform} in {out}", flush=True)
            shutil.rmtree(out / "binaries", ignore_errors=True)
            archives = build_archives(out, key_platform)
            # Newest first within each engine; one version of each here.
            index = {"key": key, "platform": key_platform,
                     "built_at": datetime.datetime.now(datetime.timezone.utc)
                     .strftime("%Y-%m-%dT%H:%M:%SZ"),
                     "archives": archives}
            write_json(index_path, index)
        write_json(out / "manifest.json", manifest_for(index, base_url))
    print(f"enginedist: {out}/manifest.json ready ({base_url})", flush=True)


if __name__ == "__main__":
    main()
