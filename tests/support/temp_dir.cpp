/*
 * Makes a uniquely named folder under $VELMORA_TEST_TMP or /tmp when constructed, and deletes it
 * with everything in it when destroyed, first making each folder in it writable again so the
 * removal can reach its contents.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::testing {

TempDir::TempDir() {
  std::filesystem::path base = "/tmp";
  // An empty value counts as unset, leaving the base at /tmp.
  if (const char* t = std::getenv("VELMORA_TEST_TMP"); t != nullptr && *t != '\0') base = t;
  std::error_code ec;
  // A failure here is ignored: mkdtemp then fails below and the constructor throws.
  std::filesystem::create_directories(base, ec);
  std::string tmpl = (base / "velmora-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX of tmpl in place, so afterwards tmpl names the folder it
  // created.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator never lists path_ itself, so its rights are added here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Every error goes into ec, so the destructor does not throw.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::testing
