// The texts of the built-in configuration documents.
#pragma once

namespace Ombrivance::Config::Embedded {

extern const char* const kBackgroundRemoval;
extern const char* const kBrightnessControl;
extern const char* const kHandTracker;
extern const char* const kHeadposeTracker;
extern const char* const kHumanDetection;
extern const char* const kKeyboardRotationTracking;
extern const char* const kKeyboardTracking;
extern const char* const kKeyboardTrackingEa;
extern const char* const kKeyboardTrackingV1;
extern const char* const kMapLocalization;
extern const char* const kMetricsCollector;
extern const char* const kPlaceId;
extern const char* const kRecorder;
extern const char* const kScreenTracking;
extern const char* const kUserStateDetection;

}  // namespace Ombrivance::Config::Embedded
