// Real-time bounds in tests, stretched under ThreadSanitizer, which slows
// every thread several times over (more on a loaded machine). A bound only
// grows there; what the test checks stays the same, and other builds keep
// the bound as written.
#pragma once

namespace orvod::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace orvod::test
