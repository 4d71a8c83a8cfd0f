// How fast tests that start programs run the platform clock.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The factor for a clock scaled by `wanted`. Programs of a ThreadSanitizer build run several times
// slower, so there the clock runs at real time: a product time-out the test compresses must still
// outlast the sanitized program it waits for.
inline constexpr double ProgramTimeScale(double wanted) { return kThreadSanitizer ? 1.0 : wanted; }

}  // namespace testsupport
