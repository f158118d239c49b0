// The name of the operating system the library was built for, as the
// platform-dependent parts tell systems apart.
#pragma once

namespace plvcore {

// "Linux", "Darwin", "Windows", or "Unknown" for any other system.
constexpr const char* systemName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unknown";
#endif
}

}  // namespace plvcore
