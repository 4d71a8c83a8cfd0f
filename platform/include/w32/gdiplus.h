// GDI+: start-up and shutdown, bitmaps decoded from image files, and icons made from them.
#pragma once

#include "w32/types.h"

namespace w32 {
namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  Win32Error = 7,
  FileNotFound = 10,
  UnknownImageFormat = 13,
  GdiplusNotInitialized = 18,
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

// Only version 1 starts (else UnsupportedGdiplusVersion is answered as InvalidParameter).
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus

struct GpBitmap;

// Decodes PNG, JPEG and BMP files (Windows paths); GdiplusNotInitialized without a running start-up.
Gdiplus::Status GdipCreateBitmapFromFile(LPCWSTR filename, GpBitmap** bitmap);
Gdiplus::Status GdipGetImageWidth(GpBitmap* image, UINT* width);
Gdiplus::Status GdipGetImageHeight(GpBitmap* image, UINT* height);
// An icon of the bitmap's pixels; the caller destroys it (DestroyIcon).
Gdiplus::Status GdipCreateHICONFromBitmap(GpBitmap* bitmap, HICON* hbmReturn);
Gdiplus::Status GdipDisposeImage(GpBitmap* image);

}  // namespace w32
