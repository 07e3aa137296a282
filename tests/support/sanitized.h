// VS_SANITIZED: built under AddressSanitizer or ThreadSanitizer, whose shadow memory takes the
// address space that some tests cap (g++ says so with __SANITIZE_*, clang with __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VS_SANITIZED 1
#endif
#endif
