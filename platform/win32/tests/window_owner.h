// What the window-owning process makes, for it and for the tests that look at its windows.
#pragma once

#include "wine_support.h"

namespace owner {

inline constexpr COLORREF kFill = RGB(200, 40, 90);
inline constexpr RECT kMainRect{200, 150, 520, 390};
inline constexpr wchar_t kMainTitle[] = L"Wine other window";
inline constexpr wchar_t kOwnedTitle[] = L"Wine other owned window";
inline constexpr wchar_t kMinimizedTitle[] = L"Wine other minimized window";
inline constexpr wchar_t kToolTitle[] = L"Wine other tool window";

}  // namespace owner
