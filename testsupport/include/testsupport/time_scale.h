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

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = kThreadSanitizer || __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = kThreadSanitizer;
#endif

// The factor for a clock scaled by `wanted`. Programs of a ThreadSanitizer build run several times
// slower, so there the clock runs at real time: a product time-out the test compresses must still
// outlast the sanitized program it waits for.
inline constexpr double ProgramTimeScale(double wanted) { return kThreadSanitizer ? 1.0 : wanted; }

// The factor for a test whose product gives a program it started a fixed time to end by itself.
// A sanitized program ends slowly (its runtime's teardown, the leak check at exit), the more so on a
// busy machine, so there the platform clock runs at a quarter of real time and the grace lasts four
// times as long.
inline constexpr double ProgramEndTimeScale() { return kSanitized ? 0.25 : 1.0; }

}  // namespace testsupport
