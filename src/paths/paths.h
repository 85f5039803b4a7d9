#pragma once

// The application-data layout. Every call reads the environment afresh and
// keeps no state. Paths other than the root are joined with "/" and cleaned
// lexically (no repeated separators, "." and ".." resolved, no trailing "/").
//
//   ROOT                       AppDataRoot()   velmora.db and the folders below
//   ROOT/engines               EnginesRoot()
//   ROOT/engines/ENGINE-VER    EnginePath()    one unpacked engine version
//   ROOT/instances             InstancesRoot()
//   ROOT/instances/ID          InstancePath()  data, config, logs, run
//   ROOT/updates               UpdatesRoot()   downloaded application packages

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::paths {

// VELMORA_DATA_DIR when set and not empty, used unchanged; else
// $XDG_DATA_HOME/Velmora (when that is set and not empty); else
// HOME/.local/share/Velmora. With no home folder known the root is the
// relative path ".local/share/Velmora".
std::string AppDataRoot();

std::string EnginesRoot();
std::string InstancesRoot();
std::string UpdatesRoot();

// EnginesRoot()/ENGINE-VERSION, e.g. ROOT/engines/postgresql-17.0.
std::string EnginePath(std::string_view engine, std::string_view version);
// InstancesRoot()/ID.
std::string InstancePath(std::string_view id);

// Creates the root, engines, instances and updates, in that order, with all
// missing parents and mode 0755 (before the umask). Stops at the first
// failure and returns its error unchanged.
Status EnsureDirectories();

// Lexical clean of a slash-separated path: repeated "/" collapsed, "." and
// ".." resolved (".." at the root of an absolute path stays at the root), no
// trailing "/"; "" becomes ".".
std::string Clean(std::string_view path);

// Join with "/" and clean; empty elements are skipped.
std::string Join(std::initializer_list<std::string_view> elements);

}  // namespace velmora::paths
