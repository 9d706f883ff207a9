#pragma once

namespace testsupport {

// This process's resident memory (VmRSS) in kB.
long RssKb();
// The number of threads of this process.
int Threads();
// The number of descriptors this process has open.
int OpenDescriptors();

// AddressSanitizer keeps freed memory in quarantine, so RSS growth says
// nothing there (its leak checker watches the same ground instead).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRssIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kRssIsMeaningful = false;
#else
inline constexpr bool kRssIsMeaningful = true;
#endif
#else
inline constexpr bool kRssIsMeaningful = true;
#endif

}  // namespace testsupport
