// File helpers: whole-file read, atomic write, safe file-name parts and a
// one-directory search with '*' wildcards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore::fsutil {

// Whole file as bytes in a string; OSError (with errno) when unreadable.
std::string readFile(const std::string& path);

// Writes to a temporary file in the same directory, flushes it to disk,
// renames it over `path` and syncs the directory: readers see the old or the
// new file, never a part, and a completed write survives a power loss. The
// temporary name is short whatever the length of `path`'s name (a hash of
// it, the writer's process id and a random part); stale temporaries of the
// same target are removed first. OSError on failure; the old file is then
// untouched.
void atomicWrite(const std::string& path, std::string_view content);

// Every temporary file of a write of `path` is named
// temporaryPrefix(path) + writer's process id + "." + random number + ".tmp",
// beside `path`; the prefix is "." and 16 hex digits, whatever `path` is.
std::string temporaryPrefix(const std::string& path);

// Removes the temporary files that writes of `path` left behind when their
// process died before the rename (the process is gone). Never throws;
// loads of a file call it too, so a crash's leftovers do not pile up.
void removeStaleTemporaries(const std::string& path);

// A text that may stand as (part of) a file name: not empty, no '/' or '\\',
// not "." or "..", no "..", no NUL or other control character.
bool isPlainFileNamePart(std::string_view s);
// Throws ValueError("<what> '<s>' is not a valid file name part") otherwise.
void requirePlainFileNamePart(std::string_view s, std::string_view what);

// True when `path`, resolved lexically against `dir`, stays inside `dir`.
bool isInside(const std::string& dir, const std::string& path);

// Names (not paths) of regular files in `dir` matching `pattern`, where '*'
// stands for any run of characters and everything else matches literally.
// Sorted by name; an unreadable or missing directory gives an empty list.
std::vector<std::string> matchFiles(const std::string& dir, std::string_view pattern);
bool wildcardMatch(std::string_view pattern, std::string_view name);

// Directory of the shared library (or executable) that holds `symbol`;
// nullopt when the loader cannot tell. Libraries that load companions at
// run time look for them there, by absolute path.
std::optional<std::string> libraryDirectory(const void* symbol);

}  // namespace plvcore::fsutil
