/* Paneforge: the window-engine plug-in of the Virelith 3D client.
 * Public C interface: the parameter block, the message record and the
 * life-cycle exports. Usable from C (C11) and C++. */
#ifndef PANEFORGE_PANEFORGE_H
#define PANEFORGE_PANEFORGE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#ifdef __cplusplus
#define PF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define PF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(_WIN32) && defined(PANEFORGE_EXPORTS)
#define PF_API __declspec(dllexport)
#elif defined(_WIN32)
#define PF_API __declspec(dllimport)
#else
#define PF_API __attribute__((visibility("default")))
#endif

/* Initialisation progress, passed to PaneforgeParams.asyncEvents. 3 is never raised. */
enum {
  PF_ASYNC_INIT_STARTING = 0,
  PF_ASYNC_INIT_THREAD_RUNNING = 1,
  PF_ASYNC_INPUT_READY = 2,
  PF_ASYNC_VIRTUAL_DISPLAY_READY = 4,
  PF_ASYNC_VIRTUAL_DISPLAY_FAILED = 5,
  PF_ASYNC_WINDOW_MANAGER_READY = 6,
  PF_ASYNC_WINDOW_MANAGER_FAILED = 7,
  PF_ASYNC_INIT_COMPLETE = 8
};

/* MessageKind: the values of Message.kind. */
enum {
  PF_MSG_WINDOW_ADDED = 0,
  PF_MSG_WINDOW_REMOVED = 1,
  PF_MSG_WINDOW_ICON_CAPTURED = 4,
  PF_MSG_WINDOW_MAXIMIZED = 6,
  PF_MSG_WINDOW_PROPERTIES_CHANGED = 9,
  PF_MSG_WINDOW_STYLE_FLAGS_CHANGED = 10,
  PF_MSG_SYSTEM_SUSPENDING = 11,
  PF_MSG_SYSTEM_RESUMED = 12,
  PF_MSG_WORKSTATION_LOCKED = 13,
  PF_MSG_WORKSTATION_UNLOCKED = 14,
  PF_MSG_SECURE_DESKTOP_ENTERED = 15,
  PF_MSG_SECURE_DESKTOP_LEFT = 16,
  PF_MSG_DISPLAY_ON = 17,
  PF_MSG_DISPLAY_OFF = 18,
  PF_MSG_DISPLAY_DIMMED = 19,
  PF_MSG_SYSTEM_TIME_CHANGED = 20,
  PF_MSG_DISPLAY_DEVICE_ARRIVED = 21,
  PF_MSG_DISPLAY_DEVICE_REMOVED = 22,
  PF_MSG_PROCESS_INACCESSIBLE = 23,
  PF_MSG_WINDOW_SHOW_STATE_CHANGED = 24,
  PF_MSG_WINDOW_IN_VD_CHANGED = 25,
  PF_MSG_WINDOW_RECT_STATE_CHANGED = 26,
  PF_MSG_DESKTOP_ADDED = 27,
  PF_MSG_WINDOW_IS_VIRELITH_DISPLAY_CHANGED = 28,
  PF_MSG_ELEVATED_WINDOW_FOCUSED = 29,
  PF_MSG_ELEVATED_WINDOW_UNFOCUSED = 30,
  PF_MSG_INIT_ENUMERATION_DONE = 100,
  PF_MSG_WINDOWS_MOVED_TO_CENTER = 101
};

/* One event for the client; passed by value, valid only during the call. */
typedef struct Message {
  int32_t kind;     /* a PF_MSG_* value */
  int32_t windowId; /* -1 when the message concerns no window */
  uint64_t value;   /* the window handle where the kind says so, else 0 */
} Message;

PF_STATIC_ASSERT(sizeof(Message) == 16, "Message is 16 bytes");
PF_STATIC_ASSERT(offsetof(Message, kind) == 0, "Message.kind");
PF_STATIC_ASSERT(offsetof(Message, windowId) == 4, "Message.windowId");
PF_STATIC_ASSERT(offsetof(Message, value) == 8, "Message.value");

/* Every client callback is raised while the engine holds no lock an export takes, so it may call
 * any export, and the engine never waits for your callback running on another thread: you may
 * hold your own lock across any call (a stop, PFFinalize, exit) while your callback takes that
 * same lock. What a stop or PFFinalize promises you:
 * - Once it has returned, no callback of what it stopped starts; only callbacks already running
 *   may still end after it. Keep alive until then what those use of yours.
 * - PFFinalize and UnityPluginUnload clear the callbacks first, then wait at most 2 s for those
 *   already running on other threads; one still running after that is named in an error line of
 *   the log and ends by itself once it returns. The plug-in stays loaded until then (a
 *   FreeLibrary meanwhile does not unload it), and PFInitialize works again at once.
 * - At exit your own exit code runs first, with the engine whole: from a global's destructor or
 *   an atexit handler, whenever it was made or registered, every export answers as before the
 *   exit (PFFinalize, UnityPluginUnload, a stop, the window queries, RurProcessCaptureSessions),
 *   and your threads that call the engine may be stopped and joined there. Only after all of it
 *   does the engine end its own work (as the process detach follows it on Windows); it waits for
 *   no callback then, and a thread of yours still inside your callback or in a call into the
 *   engine at that point does not come back (Windows has ended those threads by then).
 * - Until then the engine runs: while your exit code runs, and while your globals are being
 *   destroyed, its threads still raise your callbacks (a frame captured, a message, a gesture), as
 *   they would on Windows. Whatever a callback of yours touches must therefore live to the very
 *   end (never destroy it: a heap object you never free, or a function-local static reference),
 *   or call PFFinalize first from your exit code: once it has returned no callback starts.
 * - The same holds when you load the plug-in at run time (LoadLibrary, dlopen) and when you unload
 *   it: the engine's exit work runs at its module's end, which is your last FreeLibrary (then
 *   whatever you did not end yet ends as PFFinalize and UnityPluginUnload end it, and a later
 *   load starts afresh) or the process's end.
 * Called from inside a callback, PFFinalize and UnityPluginUnload log an error, do nothing and
 * return, and the session goes on; call them from your own thread. */
/* Progress codes (PF_ASYNC_*): on the thread of PFInitialize or RurPostGlassesInitialization, or
 * on "Paneforge Init Thread" with asyncInit. */
typedef void (*PFAsyncEventsCallback)(int32_t code);
/* Messages: on the engine thread that saw the change (window-list, icon-capture and manipulation
 * threads, the power, display-notification and desktop-monitor threads), or on the caller of an
 * export that updates a window (InjectMouse, RurProcessWindowOperationsQeueue). */
typedef void (*PFMessageCallback)(Message message);
/* The key and mouse callbacks take the input component's AcquiredKeyEvent and
 * AcquiredMouseEvent records; the engine only passes the pointers on. They run on the input
 * hook thread or, with the input-filter driver, on its reader thread. */
typedef void (*PFInputCallback)(void);
typedef void (*PFRenderEventFunc)(int eventId);

/* The client's parameter block, 88 bytes, copied whole by PFInitialize.
 * bool is one byte, 0 or 1. */
typedef struct PaneforgeParams {
  bool asyncInit;                     /*  0 */
  bool deferSecondPhase;              /*  1 */
  uint8_t padding2[6];                /*  2 */
  PFAsyncEventsCallback asyncEvents;  /*  8 */
  bool installCrashHandler;           /* 16 */
  bool isMock;                        /* 17 */
  bool plainTextLogs;                 /* 18 */
  bool initWindowManager;             /* 19 */
  bool includeOwnProcessWindows;      /* 20 */
  bool startWindowListThread;         /* 21 */
  bool reserved22;                    /* 22, not read */
  bool verifyLayout;                  /* 23 */
  int32_t refreshRate;                /* 24, below 1 means 60 */
  bool arrangementFlag;               /* 28 */
  bool wideVirtualDisplay;            /* 29 */
  bool initInput;                     /* 30 */
  uint8_t padding31;                  /* 31 */
  int32_t mouseMoveAggregation;       /* 32 */
  int32_t scrollAggregation;          /* 36 */
  bool useInputDriver;                /* 40 */
  bool copyFrameOnce;                 /* 41 */
  bool countFramesOnly;               /* 42 */
  bool copyDirtyRects;                /* 43 */
  uint8_t padding44[4];               /* 44 */
  PFInputCallback keyCallback;        /* 48 */
  PFInputCallback mouseCallback;      /* 56 */
  bool initPower;                     /* 64 */
  bool initDesktopMonitors;           /* 65 */
  bool monitorUnityWindowClass;       /* 66 */
  uint8_t padding67[5];               /* 67 */
  PFMessageCallback messageCallback;  /* 72 */
  int32_t gpuDeviceId;                /* 80, -1 for none */
  uint8_t padding84[4];               /* 84 */
} PaneforgeParams;

PF_STATIC_ASSERT(sizeof(bool) == 1, "bool is one byte");
PF_STATIC_ASSERT(sizeof(PaneforgeParams) == 88, "PaneforgeParams is 88 bytes");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, asyncInit) == 0, "asyncInit");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, deferSecondPhase) == 1, "deferSecondPhase");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, asyncEvents) == 8, "asyncEvents");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, installCrashHandler) == 16, "installCrashHandler");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, isMock) == 17, "isMock");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, plainTextLogs) == 18, "plainTextLogs");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, initWindowManager) == 19, "initWindowManager");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, includeOwnProcessWindows) == 20, "includeOwnProcessWindows");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, startWindowListThread) == 21, "startWindowListThread");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, verifyLayout) == 23, "verifyLayout");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, refreshRate) == 24, "refreshRate");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, arrangementFlag) == 28, "arrangementFlag");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, wideVirtualDisplay) == 29, "wideVirtualDisplay");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, initInput) == 30, "initInput");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, mouseMoveAggregation) == 32, "mouseMoveAggregation");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, scrollAggregation) == 36, "scrollAggregation");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, useInputDriver) == 40, "useInputDriver");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, copyFrameOnce) == 41, "copyFrameOnce");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, countFramesOnly) == 42, "countFramesOnly");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, copyDirtyRects) == 43, "copyDirtyRects");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, keyCallback) == 48, "keyCallback");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, mouseCallback) == 56, "mouseCallback");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, initPower) == 64, "initPower");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, initDesktopMonitors) == 65, "initDesktopMonitors");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, monitorUnityWindowClass) == 66, "monitorUnityWindowClass");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, messageCallback) == 72, "messageCallback");
PF_STATIC_ASSERT(offsetof(PaneforgeParams, gpuDeviceId) == 80, "gpuDeviceId");

/* The defaults the engine itself uses (and RurInitializeWindowManager uses). */
static inline PaneforgeParams PaneforgeParamsDefaults(void) {
  PaneforgeParams p;
  unsigned char* bytes = (unsigned char*)&p;
  size_t i;
  for (i = 0; i < sizeof p; ++i) bytes[i] = 0;
  p.deferSecondPhase = true;
  p.initWindowManager = true;
  p.startWindowListThread = true;
  p.refreshRate = -1;
  p.initInput = true;
  p.mouseMoveAggregation = 2;
  p.scrollAggregation = 3;
  p.initDesktopMonitors = true;
  p.gpuDeviceId = -1;
  return p;
}

/* The client's Unity interface registry (Unity's native plug-in interface). */
struct IUnityInterfaces;

/* Unity plug-in entry points. */
PF_API void UnityPluginLoad(struct IUnityInterfaces* unityInterfaces);
PF_API void UnityPluginUnload(void);

/* Life cycle. */
PF_API void PFSetMainThread(void);
PF_API bool PFInitialize(const char* sessionName, const PaneforgeParams* params);
PF_API void PFFinalize(void);
PF_API bool RurPostGlassesInitialization(void);
PF_API bool RurInitializeWindowManager(void);
PF_API void RurWindowManagerInitialize(void);

/* Per-frame work. */
PF_API PFRenderEventFunc RurGetRenderEventFunc(void);
PF_API void RurProcessCaptureSessions(void);

/* Capture: the process-wide counters (thirteen int32, read by the client while they change). */
typedef struct PaneforgeCaptureMetrics {
  int32_t captureInstancesAll;
  int32_t captureInstancesActive;
  int32_t capturesTotal;
  int32_t capturesInLastSecond;
  int32_t copiesInFrame;
  int32_t copiesTotal;
  int32_t copiesInLastSecond;
  int32_t maxCopiesInFrame;
  int32_t maxCopiesDurationMicro;
  int32_t capturesInCurrentSecond;
  int32_t copiesInCurrentSecond;
  int32_t maxCopiesInFrameCurrentSecond;
  int32_t maxCopiesDurationMicroCurrentSecond;
} PaneforgeCaptureMetrics;
PF_API const PaneforgeCaptureMetrics* RurGetCaptureMetrics(void);
/* The virtual monitor's texture (an ID3D11Texture2D* the caller owns) on the client's device, shared
   as "Global\VirelithDevozeVDD<index>" for the driver; null on failure. */
PF_API void* RurCreateSharedTexture(int32_t index, int32_t width, int32_t height);
/* The window served first by every copy pass; a negative id clears the request. */
PF_API void RurSetPrioritizedWindow(int32_t windowId);
/* Frame captured: on the capture's own thread (the GDI capture thread, the capture framework's
 * frame thread, the virtual monitor's ticker). Frame copied, frame size changed and capture
 * stalled: on the thread of the copy pass (the render event or RurProcessCaptureSessions).
 * RurWindowStopCapture returns at once, also while a callback of that capture runs on another
 * thread (which may wait for the stopping thread): from then on no callback naming the capture
 * starts, and the one already running may end after the stop. A callback may stop any capture,
 * its own included. */
PF_API void RurSetWindowFrameCapturedCallback(void (*callback)(int32_t windowId));
PF_API void RurSetWindowFrameCopiedCallback(void (*callback)(int32_t windowId));
PF_API void RurSetWindowFrameSizeChangedCallback(void (*callback)(int32_t windowId, int32_t width, int32_t height));
PF_API void RurSetWindowCaptureIsStalledCallback(void (*callback)(int32_t windowId));

/* Windows and capture. A window id of -1 means no window. Strings are BSTRs the client frees
 * with SysFreeString; handles and textures are passed through as pointers. */
typedef void* PFHandle;
typedef char16_t* PFBstr;
typedef struct PFRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} PFRect;

PF_API bool RurCheckWindowExistence(int32_t windowId);
PF_API int32_t RurGetFocusedWindow(void);
PF_API int32_t RurGetWindowIdFromPoint(int32_t x, int32_t y);
PF_API int32_t RurGetWindowIdUnderCursor(void);
PF_API int32_t RurGetExclusiveWindow(const char* className);

PF_API int32_t RurGetWindowParentId(int32_t windowId);
PF_API PFHandle RurGetWindowHandle(int32_t windowId);
PF_API PFHandle RurGetWindowOwnerHandle(int32_t windowId);
PF_API PFHandle RurGetWindowParentHandle(int32_t windowId);
PF_API PFHandle RurGetWindowInstance(int32_t windowId);
PF_API int32_t RurGetWindowProcessId(int32_t windowId);
PF_API int32_t RurGetWindowThreadId(int32_t windowId);
PF_API PFBstr RurGetWindowTitle(int32_t windowId);
PF_API PFBstr RurGetWindowClassName(int32_t windowId);
PF_API PFBstr RurGetWindowProcessName(int32_t windowId);
PF_API uint32_t RurGetWindowStyleFlag(int32_t windowId);
PF_API uint32_t RurGetWindowExtendedStyleFlag(int32_t windowId);
PF_API PFBstr RurDumpWindowJSON(int32_t windowId);

PF_API int32_t RurGetWindowX(int32_t windowId);
PF_API int32_t RurGetWindowY(int32_t windowId);
PF_API int32_t RurGetWindowWidth(int32_t windowId);
PF_API int32_t RurGetWindowHeight(int32_t windowId);
PF_API PFRect RurGetWindowRect(int32_t windowId);
PF_API int32_t RurGetWindowShowState(int32_t windowId);
PF_API int32_t RurGetWindowZOrder(int32_t windowId);
PF_API bool RurIsWindow(int32_t windowId);
PF_API bool RurIsWindowVisible(int32_t windowId);
PF_API bool RurIsWindowEnabled(int32_t windowId);
PF_API bool RurIsWindowUnicode(int32_t windowId);
PF_API bool RurIsWindowZoomed(int32_t windowId);
PF_API bool RurIsWindowIconic(int32_t windowId);
PF_API bool RurIsWindowHungUp(int32_t windowId);
PF_API bool RurIsWindowTouchable(int32_t windowId);
PF_API bool RurIsWindowSuspended(int32_t windowId);
PF_API bool RurIsWindowApplicationFrameWindow(int32_t windowId);
PF_API bool RurIsWindowUWP(int32_t windowId);
PF_API bool RurIsWindowCloaked(int32_t windowId);
PF_API bool RurIsWindowUtility(int32_t windowId);
PF_API bool RurIsWindowFullframe(int32_t windowId);
PF_API bool RurIsAltTabWindow(int32_t windowId);
PF_API bool RurIsDesktop(int32_t windowId);
PF_API bool RurIsWindowInVD(int32_t windowId);
PF_API bool RurIsVirelithWindow(int32_t windowId);
PF_API bool RurShouldTraceWindow(int32_t windowId);

PF_API bool RurWindowCreateCapture(int32_t windowId);
PF_API void RurWindowStartCapture(int32_t windowId, bool detectStall);
PF_API void RurWindowPauseCapture(int32_t windowId);
PF_API void RurWindowResumeCapture(int32_t windowId);
PF_API void RurWindowStopCapture(int32_t windowId);
PF_API bool RurWindowHasCaptureSession(int32_t windowId);
/* Both answer true when no window (or no engine) answers. */
PF_API bool RurWindowIsCaptureSessionGDI(int32_t windowId);
PF_API bool RurWindowIsCaptureSessionWGC(int32_t windowId);
PF_API void RurSetWindowTexturePtr(int32_t windowId, void* texture);
/* Width in the low, height in the high 32 bits. */
PF_API uint64_t RurGetWindowTextureState(int32_t windowId);
PF_API int32_t RurGetWindowTextureWidth(int32_t windowId);
PF_API int32_t RurGetWindowTextureHeight(int32_t windowId);
PF_API uint32_t RurGetWindowPixel(int32_t windowId, int32_t x, int32_t y);
/* out holds width * height * 4 bytes. */
PF_API bool RurGetWindowPixels(int32_t windowId, uint8_t* out, int32_t x, int32_t y, int32_t width, int32_t height);
PF_API bool RurGetWindowCursorCaptured(int32_t windowId);
PF_API void RurSetWindowCursorCaptured(int32_t windowId, bool captured);
PF_API bool RurGetWindowBorderRequired(int32_t windowId);
PF_API void RurSetWindowBorderRequired(int32_t windowId, bool required);
PF_API void RurSetWindowMaxSizeLimits(int32_t windowId, int32_t maxWidth, int32_t maxHeight);
PF_API void RurSetWindowDisplaySizeLimits(int32_t windowId, bool limitToDisplay);
PF_API void RurForceWindowUpdateInDisplay(int32_t windowId);
PF_API void RurSetWaitForUpdate(int32_t windowId, bool wait);
/* The session's counters (total, last second, current second); valid while the session lives. */
PF_API const int32_t* RurGetWindowCaptureMetrics(int32_t windowId);

/* Icons: a capture request is queued once; width and height fall back to the system icon size. */
PF_API void RurRequestCaptureIcon(int32_t windowId);
PF_API int32_t RurGetWindowIconWidth(int32_t windowId);
PF_API int32_t RurGetWindowIconHeight(int32_t windowId);
PF_API void* RurGetWindowIconTexturePtr(int32_t windowId);
PF_API void RurSetWindowIconTexturePtr(int32_t windowId, void* texture);

/* On the power listener's window thread. */
PF_API void PFSetPowerSuspendCallback(void (*callback)(void));
PF_API void PFSetPowerResumeCallback(void (*callback)(void));

/* Queued operations run when the client drains the window's queue. */
PF_API bool RurWindowFocus(int32_t windowId);
PF_API void RurWindowMinimize(int32_t windowId);
PF_API void RurWindowRestoreMinimized(int32_t windowId);
PF_API void RurWindowSetSize(int32_t windowId, int32_t width, int32_t height);
PF_API void RurDisableWindowTopMost(int32_t windowId);
PF_API bool RurMoveWindowToVirelithDisplayCenter(int32_t windowId);
PF_API void RurWindowClose(int32_t windowId);
PF_API void RurDesktopAppWindowClose(void);
PF_API bool RurProcessWindowOperationsQeueue(int32_t windowId);
/* Pushes the client's windows on the virtual display apart. */
PF_API void PFSpreadWindows(void);

/* Life cycle, continued: the main thread's stack to the log, the display driver's version, the
 * clone topology with the external monitor. */
PF_API void PFLogMainThreadStackTrace(void);
PF_API bool RurCheckDriverVersion(const char* minimumVersion);
PF_API bool PFSetupCloneExternalMonitorTopology(void);

/* Displays and the virtual display. */
typedef struct PFPoint {
  int32_t x;
  int32_t y;
} PFPoint;

/* Filled by RurGetDesktopAppRects in memory the client owns; every field signed 32-bit. */
typedef struct DesktopAppRects {
  int32_t virtualDisplayId;   /* window id of the virtual display's desktop, -1 when unknown */
  int32_t desktopAppId;       /* window id of the companion app's window, -1 when unknown */
  PFRect virtualDisplayRect;
  PFRect desktopAppWindowRect;
  PFRect desktopAppClientRect; /* in screen coordinates */
} DesktopAppRects;

PF_STATIC_ASSERT(sizeof(PFRect) == 16, "PFRect is 16 bytes");
PF_STATIC_ASSERT(sizeof(PFPoint) == 8, "PFPoint is 8 bytes");
PF_STATIC_ASSERT(sizeof(DesktopAppRects) == 56, "DesktopAppRects is 56 bytes");
PF_STATIC_ASSERT(offsetof(DesktopAppRects, virtualDisplayId) == 0, "virtualDisplayId");
PF_STATIC_ASSERT(offsetof(DesktopAppRects, desktopAppId) == 4, "desktopAppId");
PF_STATIC_ASSERT(offsetof(DesktopAppRects, virtualDisplayRect) == 8, "virtualDisplayRect");
PF_STATIC_ASSERT(offsetof(DesktopAppRects, desktopAppWindowRect) == 24, "desktopAppWindowRect");
PF_STATIC_ASSERT(offsetof(DesktopAppRects, desktopAppClientRect) == 40, "desktopAppClientRect");

PF_API int32_t RurGetRealDesktop(void);
PF_API int32_t RurGetVirelithDisplay(void);
PF_API int32_t RurGetPrimaryDesktopMonitor(void);
PF_API bool RurIsVirelithDisplay(int32_t windowId);
PF_API bool RurIsMainDisplay(int32_t windowId);
PF_API float RurGetMonitorScalingRatio(int32_t windowId);
PF_API float RurGetMonitorDPIRatio(int32_t windowId);
PF_API int32_t RurGetScreenX(void);
PF_API int32_t RurGetScreenY(void);
PF_API int32_t RurGetScreenWidth(void);
PF_API int32_t RurGetScreenHeight(void);
PF_API bool RurGetDesktopAppRects(DesktopAppRects* out);
/* 0 means the persisted scale. */
PF_API void RurSetVirelithDisplayScale(int32_t percent);
/* 100 before initialisation and on a failure, 0 when the scale cannot be read. */
PF_API int32_t PFGetVDDpi(void);
/* Returns at once; with resumeLayoutDumpAfter the periodic layout dump resumes 1.5 s after the change. */
PF_API void PFSetVDDpiAsync(int32_t percent, bool resumeLayoutDumpAfter);
PF_API void PFShowTaskbar(bool show);
PF_API bool PFIsVIdorMonitorSet(bool is3D);
PF_API bool PFToggleVidorMonitorFreq(void);
PF_API bool PFGetVidorMonitorRect(PFRect* out);
PF_API void PFAllowDisplayReloadAndReapply(void);
PF_API void PFUnregisterDisplayChangeHandler(void);

/* Desktop state around a session. */
PF_API bool PFSaveBrightnessStateAndDim(void);
PF_API bool PFDimDisplayBrightness(void);
PF_API bool PFRestoreDisplayBrightness(bool removeState);
PF_API bool PFSaveRestoreWindowsSettingAndDisable(void);
PF_API bool PFRestoreRestoreWindowsSetting(bool removeState);
PF_API bool PFSaveLayoutState(void);
PF_API bool PFSRestoreLayoutState(void);
PF_API bool PFSIsPreviousLayoutStateSaved(void);
PF_API bool PFSavePreVirelithLayout(void);
PF_API void PFStopDumpingVirelithLayout(void);
PF_API void PFSuppressLayoutDump(bool suppress);

/* Input and cursor. The injection records are the input component's InjectKeyEvent (72 bytes)
 * and InjectMouseEvent (48 bytes), whose send times the injector writes; the gesture record is its
 * TouchpadGestureEventInterop (32 bytes: int32 type, state, fingers; float dx, dy, scale, angle;
 * bool cancelled), passed by value. C++ callers get the component's own types. */
#ifdef __cplusplus
}
namespace paneforge {
struct InjectKeyEvent;
struct InjectMouseEvent;
struct TouchpadGestureEventInterop;
}  // namespace paneforge
typedef paneforge::InjectKeyEvent PFInjectKeyEvent;
typedef paneforge::InjectMouseEvent PFInjectMouseEvent;
typedef paneforge::TouchpadGestureEventInterop PFTouchpadGestureEvent;
extern "C" {
#else
typedef struct InjectKeyEvent PFInjectKeyEvent;
typedef struct InjectMouseEvent PFInjectMouseEvent;
typedef struct TouchpadGestureEventInterop PFTouchpadGestureEvent;
#endif
/* On the touchpad listener's thread. PFStopTouchpadGestureListener returns without waiting for
 * a gesture callback on that thread; before it returns it may call the callback once itself, on
 * the calling thread, with the cancelled end of a swipe or pinch that was running. */
typedef void (*PFTouchpadGestureCallback)(PFTouchpadGestureEvent gesture);

PF_API bool InjectKey(const PFInjectKeyEvent* event, bool tagInjected);
PF_API bool InjectMouse(const PFInjectMouseEvent* event);
PF_API void SetInputPassthroughMode(bool passthrough);
PF_API bool PFInjectKey(int32_t windowId, uint32_t virtualKey);
PF_API PFPoint RurGetCursorPosition(void);
PF_API void RurSetCursorAtVDBottomRightCorner(void);
PF_API bool PFMoveCursorToForegroundWindowCenter(void);
PF_API bool PFSuppressTouchpadGestures(void);
PF_API bool PFRestoreTouchpadGestures(bool removeBackup);
PF_API bool PFStartTouchpadGestureListener(PFTouchpadGestureCallback callback);
PF_API void PFStopTouchpadGestureListener(void);

/* Processes, status and services. */
PF_API bool PFLaunchDetachedProcess(const char* path, int32_t argc, const char* const* argv);
PF_API bool PFIsProcessRunning(const char* exeName);
/* The engine's status document as JSON. */
PF_API PFBstr RurDumpJSON(void);
PF_API void RurDebugDump(void);
/* Summed utilisation of every GPU engine in percent; may exceed 100. */
PF_API double RurGetGPUUtilization(void);

#ifdef __cplusplus
}
#endif

#endif /* PANEFORGE_PANEFORGE_H */
