// The records and handles w32 and the SDK share, each checked member by member (win_types.h).
#pragma once

W32WIN_HANDLE(HKEY)
W32WIN_HANDLE(SC_HANDLE)
W32WIN_HANDLE(SERVICE_STATUS_HANDLE)
W32WIN_HANDLE_AS(HMODULE, HINSTANCE)
W32WIN_HANDLE(HINSTANCE)
W32WIN_HANDLE(HWND)
W32WIN_HANDLE(HWINEVENTHOOK)
W32WIN_HANDLE(HMONITOR)
W32WIN_HANDLE(HKL)
W32WIN_HANDLE(HICON)
W32WIN_HANDLE(HHOOK)
W32WIN_HANDLE(HDESK)
W32WIN_HANDLE(HDC)
W32WIN_HANDLE(HBITMAP)
W32WIN_HANDLE(HRGN)
W32WIN_HANDLE(HRAWINPUT)
W32WIN_HANDLE(HMENU)
W32WIN_HANDLE(HBRUSH)
W32WIN_HANDLE_AS(HCURSOR, HICON)
W32WIN_HANDLE(DPI_AWARENESS_CONTEXT)
W32WIN_HANDLE(HSTRING)
// Handles the SDK declares as void*.
W32WIN_HANDLE_VOID(HGDIOBJ)
W32WIN_HANDLE_VOID(HDWP)
W32WIN_HANDLE_VOID(HPOWERNOTIFY)
template <>
struct win::SameLayout<w32::HIDP_PREPARSED_DATA__, ::_HIDP_PREPARSED_DATA> : std::true_type {};

W32WIN_RECORD(GUID, GUID, Data1, Data2, Data3, Data4)
W32WIN_RECORD(FILETIME, FILETIME, dwLowDateTime, dwHighDateTime)
W32WIN_RECORD(LUID, LUID, LowPart, HighPart)
W32WIN_RECORD(LUID_AND_ATTRIBUTES, LUID_AND_ATTRIBUTES, Luid, Attributes)
W32WIN_RECORD(LARGE_INTEGER, LARGE_INTEGER, u, QuadPart)
W32WIN_RECORD(ACL, ACL, AclRevision, Sbz1, AclSize, AceCount, Sbz2)
W32WIN_RECORD(OVERLAPPED, OVERLAPPED, Internal, InternalHigh, Offset, OffsetHigh, hEvent)
W32WIN_RECORD(SECURITY_ATTRIBUTES, SECURITY_ATTRIBUTES, nLength, lpSecurityDescriptor, bInheritHandle)
W32WIN_RECORD(SID_IDENTIFIER_AUTHORITY, SID_IDENTIFIER_AUTHORITY, Value)
W32WIN_RECORD(TOKEN_PRIVILEGES, TOKEN_PRIVILEGES, PrivilegeCount, Privileges)
W32WIN_RECORD(PROCESS_INFORMATION, PROCESS_INFORMATION, hProcess, hThread, dwProcessId, dwThreadId)
W32WIN_RECORD(STARTUPINFOW, STARTUPINFOW, cb, lpReserved, lpDesktop, lpTitle, dwX, dwY, dwXSize, dwYSize,
              dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags, wShowWindow, cbReserved2, lpReserved2,
              hStdInput, hStdOutput, hStdError)
W32WIN_RECORD(PROCESSENTRY32W, PROCESSENTRY32W, dwSize, cntUsage, th32ProcessID, th32DefaultHeapID, th32ModuleID,
              cntThreads, th32ParentProcessID, pcPriClassBase, dwFlags, szExeFile)
W32WIN_RECORD(PROCESSENTRY32, PROCESSENTRY32, dwSize, cntUsage, th32ProcessID, th32DefaultHeapID, th32ModuleID,
              cntThreads, th32ParentProcessID, pcPriClassBase, dwFlags, szExeFile)
W32WIN_RECORD(SERVICE_STATUS, SERVICE_STATUS, dwServiceType, dwCurrentState, dwControlsAccepted, dwWin32ExitCode,
              dwServiceSpecificExitCode, dwCheckPoint, dwWaitHint)
W32WIN_RECORD(SERVICE_TABLE_ENTRYW, SERVICE_TABLE_ENTRYW, lpServiceName, lpServiceProc)
W32WIN_RECORD(SP_DEVINFO_DATA, SP_DEVINFO_DATA, cbSize, ClassGuid, DevInst, Reserved)
W32WIN_RECORD(SP_CLASSINSTALL_HEADER, SP_CLASSINSTALL_HEADER, cbSize, InstallFunction)
W32WIN_RECORD(CM_NOTIFY_FILTER, CM_NOTIFY_FILTER, cbSize, Flags, FilterType, Reserved, u)

// Record pairs below this line were listed from the w32 headers; members the SDK spells
// differently (bit fields, renamed reserved fields) are left out of the member checks.
W32WIN_RECORD(RECT, RECT, left, top, right, bottom)
W32WIN_RECORD(POINT, POINT, x, y)
W32WIN_RECORD(MSG, MSG, hwnd, message, wParam, lParam, time, pt)
W32WIN_RECORD(WINDOWPLACEMENT, WINDOWPLACEMENT, length, flags, showCmd, ptMinPosition, ptMaxPosition, rcNormalPosition)
W32WIN_RECORD(WINDOWINFO, WINDOWINFO, cbSize, rcWindow, rcClient, dwStyle, dwExStyle, dwWindowStatus, cxWindowBorders, cyWindowBorders, atomWindowType, wCreatorVersion)
W32WIN_RECORD(MONITORINFO, MONITORINFO, cbSize, rcMonitor, rcWork, dwFlags)
W32WIN_RECORD(THREADENTRY32, THREADENTRY32, dwSize, cntUsage, th32ThreadID, th32OwnerProcessID, tpBasePri, tpDeltaPri, dwFlags)
W32WIN_RECORD(RAWINPUTDEVICELIST, RAWINPUTDEVICELIST, hDevice, dwType)
W32WIN_RECORD(RAWINPUTDEVICE, RAWINPUTDEVICE, usUsagePage, usUsage, dwFlags, hwndTarget)
W32WIN_RECORD(INPUT, INPUT, type, mi, ki, hi)
W32WIN_RECORD(CURSORINFO, CURSORINFO, cbSize, flags, hCursor, ptScreenPos)
W32WIN_RECORD(BITMAPINFO, BITMAPINFO, bmiHeader, bmiColors)
W32WIN_RECORD(BITMAPINFOHEADER, BITMAPINFOHEADER, biSize, biWidth, biHeight, biPlanes, biBitCount, biCompression, biSizeImage, biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant)
W32WIN_RECORD(RGBQUAD, RGBQUAD, rgbBlue, rgbGreen, rgbRed, rgbReserved)
W32WIN_RECORD(WNDCLASSEXW, WNDCLASSEXW, cbSize, style, lpfnWndProc, cbClsExtra, cbWndExtra, hInstance, hIcon, hCursor, hbrBackground, lpszMenuName, lpszClassName, hIconSm)
W32WIN_RECORD(ADDRESS64, ADDRESS64, Offset, Segment, Mode)
W32WIN_RECORD(DEVMODEA, DEVMODEA, dmDeviceName, dmSpecVersion, dmDriverVersion, dmSize, dmDriverExtra, dmFields, dmOrientation, dmPaperSize, dmPaperLength, dmPaperWidth, dmScale, dmCopies, dmDefaultSource, dmPrintQuality, dmPosition, dmDisplayOrientation, dmDisplayFixedOutput, dmColor)
W32WIN_RECORD(WIN32_FIND_DATAW, WIN32_FIND_DATAW, dwFileAttributes, ftCreationTime, ftLastAccessTime, ftLastWriteTime, nFileSizeHigh, nFileSizeLow, dwReserved0, dwReserved1, cFileName, cAlternateFileName)
W32WIN_RECORD(SYMBOL_INFO, SYMBOL_INFO, SizeOfStruct, TypeIndex, Reserved, Size, ModBase, Flags, Value, Address, Register, Scope, Tag, NameLen, MaxNameLen, Name)
W32WIN_RECORD(PHYSICAL_MONITOR, PHYSICAL_MONITOR, hPhysicalMonitor, szPhysicalMonitorDescription)
W32WIN_RECORD(PDH_FMT_COUNTERVALUE, PDH_FMT_COUNTERVALUE, CStatus, longValue, doubleValue, largeValue, AnsiStringValue, WideStringValue)
W32WIN_RECORD(PDH_FMT_COUNTERVALUE_ITEM_A, PDH_FMT_COUNTERVALUE_ITEM_A, szName, FmtValue)
W32WIN_RECORD(MINIDUMP_EXCEPTION_INFORMATION, MINIDUMP_EXCEPTION_INFORMATION, ThreadId, ExceptionPointers, ClientPointers)
W32WIN_RECORD(IMAGEHLP_LINE64, IMAGEHLP_LINE64, SizeOfStruct, Key, LineNumber, FileName, Address)
W32WIN_RECORD(ICONINFO, ICONINFO, fIcon, xHotspot, yHotspot, hbmMask, hbmColor)
W32WIN_RECORD(HIDP_VALUE_CAPS, HIDP_VALUE_CAPS, UsagePage, ReportID, IsAlias, BitField, LinkCollection, LinkUsage, LinkUsagePage, IsRange, IsStringRange, IsDesignatorRange, IsAbsolute, HasNull, Reserved, BitSize, ReportCount, Reserved2, UnitsExp, Units)
W32WIN_RECORD(HIDP_CAPS, HIDP_CAPS, Usage, UsagePage, InputReportByteLength, OutputReportByteLength, FeatureReportByteLength, Reserved, NumberLinkCollectionNodes, NumberInputButtonCaps, NumberInputValueCaps, NumberInputDataIndices, NumberOutputButtonCaps, NumberOutputValueCaps, NumberOutputDataIndices, NumberFeatureButtonCaps, NumberFeatureValueCaps, NumberFeatureDataIndices)
W32WIN_RECORD(HIDP_BUTTON_CAPS, HIDP_BUTTON_CAPS, UsagePage, ReportID, IsAlias, BitField, LinkCollection, LinkUsage, LinkUsagePage, IsRange, IsStringRange, IsDesignatorRange, IsAbsolute, Range, NotRange)
W32WIN_RECORD(DISPLAY_DEVICEA, DISPLAY_DEVICEA, cb, DeviceName, DeviceString, StateFlags, DeviceID, DeviceKey)
W32WIN_RECORD(DISPLAYCONFIG_PATH_INFO, DISPLAYCONFIG_PATH_INFO, sourceInfo, targetInfo, flags)
W32WIN_RECORD(DISPLAYCONFIG_MODE_INFO, DISPLAYCONFIG_MODE_INFO, infoType, id, adapterId, targetMode, sourceMode)
W32WIN_RECORD(DISPLAYCONFIG_DEVICE_INFO_HEADER, DISPLAYCONFIG_DEVICE_INFO_HEADER, type, size, adapterId, id)
W32WIN_RECORD(DISPLAYCONFIG_PATH_SOURCE_INFO, DISPLAYCONFIG_PATH_SOURCE_INFO, adapterId, id, statusFlags)
W32WIN_RECORD(DISPLAYCONFIG_PATH_TARGET_INFO, DISPLAYCONFIG_PATH_TARGET_INFO, adapterId, id, outputTechnology, rotation, scaling, refreshRate, scanLineOrdering, targetAvailable, statusFlags)
W32WIN_RECORD(DISPLAYCONFIG_RATIONAL, DISPLAYCONFIG_RATIONAL, Numerator, Denominator)
W32WIN_RECORD(VARIANT, VARIANT, vt, wReserved1, wReserved2, wReserved3, llVal, lVal, bVal, boolVal, bstrVal)
W32WIN_RECORD(MONITORINFOEXW, MONITORINFOEXW, cbSize, rcMonitor, rcWork, dwFlags, szDevice)
W32WIN_RECORD(MONITORINFOEXA, MONITORINFOEXA, cbSize, rcMonitor, rcWork, dwFlags, szDevice)
W32WIN_RECORD(MOUSEINPUT, MOUSEINPUT, dx, dy, mouseData, dwFlags, time, dwExtraInfo)
W32WIN_RECORD(KEYBDINPUT, KEYBDINPUT, wVk, wScan, dwFlags, time, dwExtraInfo)
W32WIN_RECORD(SIZE, SIZE, cx, cy)
W32WIN_RECORD(POINTL, POINTL, x, y)

// The extended monitor record goes to the SDK's call through its base record (cbSize tells which).
template <>
struct win::SameLayout<w32::MONITORINFOEXW, ::MONITORINFO> : std::true_type {};
template <>
struct win::SameLayout<w32::MONITORINFOEXA, ::MONITORINFO> : std::true_type {};
static_assert(offsetof(w32::MONITORINFOEXW, szDevice) == sizeof(::MONITORINFO));
static_assert(offsetof(w32::MONITORINFOEXA, szDevice) == sizeof(::MONITORINFO));
