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

// Writes to a temporary file in the same directory, flushes it to disk and
// renames it over `path`: readers see the old or the new file, never a part.
// OSError on failure; the old file is then untouched.
void atomicWrite(const std::string& path, std::string_view content);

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
