#!/usr/bin/env python3
"""The include-order check: upward includes fail and name the file, the tree passes."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check.py"
SRC = HERE.parents[1] / "src"


def run_check(src):
    return subprocess.run(
        [sys.executable, str(CHECK), str(src)], capture_output=True, text=True, check=False
    )


class IncludeOrder(unittest.TestCase):
    def test_the_tree_passes(self):
        r = run_check(SRC)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_an_include_planted_in_a_copy_of_the_tree_fails_naming_the_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            copy = pathlib.Path(tmp) / "src"
            shutil.copytree(SRC, copy)
            planted = copy / "engines" / "engine_runner.h"
            lines = planted.read_text(encoding="utf-8").splitlines()
            lines.insert(1, '#include "manager/manager.h"')
            planted.write_text("\n".join(lines) + "\n", encoding="utf-8")
            r = run_check(copy)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("src/engines/engine_runner.h:2: engines includes manager", r.stdout)
        self.assertEqual(len([l for l in r.stdout.splitlines() if l.startswith("src/")]), 1)

    def test_each_include_against_the_order(self):
        # (file under src, its include line, whether the check passes)
        cases = [
            ("base/a.h", '#include "base/error.h"', True),
            ("domain/a.h", '#include "base/error.h"', True),
            ("base/a.h", '#include "paths/paths.h"', True),
            ("manager/a.cpp", '#include "engines/process.h"', True),
            ("manager/a.cpp", '#include "updater/check.h"', True),
            ("updater/a.cpp", '#include "manager/manager.h"', True),
            ("shell/a.cpp", '#include "app/app.h"', True),
            ("engines/redis/a.h", '#include "engines/engine_runner.h"', True),
            ("manager/a.cpp", '// #include "app/app.h"', True),
            ("manager/a.cpp", "#include <nlohmann/json.hpp>", True),
            ("manager/a.cpp", '#include "local.h"', True),
            ("engines/a.h", '#include "manager/manager.h"', False),
            ("engines/redis/a.h", '#include "supervisor/tool_runner.h"', False),
            ("base/a.cpp", '#include "shell/main_queue.h"', False),
            ("store/a.cpp", '#include "engines/files.h"', False),
            ("app/a.cpp", '  #  include "shell/gtk_shell.h"', False),
            ("manager/a.cpp", '#include "support/temp_dir.h"', False),
            ("widgets/a.cpp", '#include "base/error.h"', False),
        ]
        for path, line, passes in cases:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as tmp:
                src = pathlib.Path(tmp) / "src"
                file = src / path
                file.parent.mkdir(parents=True)
                file.write_text(f"#pragma once\n{line}\n", encoding="utf-8")
                r = run_check(src)
                self.assertEqual(r.returncode, 0 if passes else 1, r.stdout + r.stderr)
                if not passes:
                    self.assertIn(f"src/{path}", r.stdout)


if __name__ == "__main__":
    unittest.main()
