// What the capture session tests share: the manual clock, a clean capture state, a laptop screen,
// a device to capture with and one stand-in window with a known pixel pattern.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "client_texture.h"
#include "kernel/plugin_state.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/window.h"

namespace testsupport {

class CaptureWindowTest : public ::testing::Test {
 protected:
  CaptureWindowTest(std::u16string className, int width, int height)
      : className_(std::move(className)), width_(width), height_(height) {}

  void SetUp() override {
    using namespace std::chrono_literals;
    w32::ctl::Clock::manual(1h);
    paneforge::ResetCaptureStateForTesting();
    w32::ctl::display::SeedLaptop();
    ASSERT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                     w32::D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr, nullptr),
              w32::S_OK);
    w32::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = w32::DefWindowProcW;
    wc.lpszClassName = className_.c_str();
    w32::RegisterClassExW(&wc);
    hwnd_ = w32::CreateWindowExW(0, className_.c_str(), u"content", w32::WS_OVERLAPPEDWINDOW, 0, 0, width_, height_,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd_);
    w32::ctl::WindowContent::pattern(hwnd_, width_, height_);
  }
  void TearDown() override {
    ClearCallbacks();
    w32::ctl::Inject::clear();
    if (hwnd_) w32::DestroyWindow(hwnd_);
    w32::ctl::WindowContent::clear();
    paneforge::ResetCaptureStateForTesting();
    w32::ctl::Clock::real();
  }

  static void ClearCallbacks() {
    auto& cb = paneforge::GetClientCallbacks();
    cb.frameCaptured.Clear();
    cb.frameCopied.Clear();
    cb.frameSizeChanged.Clear();
    cb.captureStalled.Clear();
  }
  w32::ComPtr<w32::ID3D11Texture2D> Texture(int w, int h, w32::DXGI_FORMAT f = w32::DXGI_FORMAT_B8G8R8A8_UNORM) {
    return MakeClientTexture(device_.Get(), w, h, f);
  }

  ScopedSimRoot root_;
  w32::ComPtr<w32::ID3D11Device> device_;
  w32::HWND hwnd_ = nullptr;

 private:
  std::u16string className_;
  int width_;
  int height_;
};

}  // namespace testsupport
