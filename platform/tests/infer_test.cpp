// The inference hardware inventory and runtime stand-ins: device list, OpenVINO-like errors,
// ONNX-Runtime-like status objects, Direct3D 12 answers, CPUID, SetupAPI devices of other
// classes and the LoadLibrary journal.
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/cpuid.h"
#include "w32/ctl/d3d12.h"
#include "w32/ctl/display.h"
#include "w32/ctl/infer.h"
#include "w32/ctl/module.h"
#include "w32/ctl/setupapi.h"
#include "w32/d3d12.h"
#include "w32/dxgi.h"
#include "w32/intrin.h"
#include "w32/module.h"
#include "w32/onnxruntime.h"
#include "w32/openvino.h"
#include "w32/setupapi.h"

using namespace w32;

TEST(InferOpenVino, DeviceListAndCompileErrors) {
  ctl::infer::SetDevices({"CPU", "NPU"});
  ov::Core core;
  EXPECT_EQ(core.get_available_devices(), (std::vector<std::string>{"CPU", "NPU"}));
  EXPECT_THROW(core.compile_model("<net format=\"ir\"/>", ov::Tensor(), "CPU"), std::runtime_error);
  std::uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_THROW(core.compile_model("<net format=\"onnx\"/>", ov::Tensor(ov::element::u8, {4}, junk), "CPU"),
               std::runtime_error);
  EXPECT_THROW(core.read_model("Z:/nonexistent/model.xml"), std::runtime_error);
  ctl::infer::SetDevicesThrow("query failed");
  EXPECT_THROW(core.get_available_devices(), std::runtime_error);
  ctl::infer::SetDevices({"CPU", "GPU"});
  ov::InferRequest empty;
  EXPECT_FALSE(empty);
  EXPECT_THROW(empty.get_input_tensor(), std::runtime_error);
  ov::Tensor f(ov::element::f32, {2, 3});
  EXPECT_EQ(f.get_size(), 6u);
  EXPECT_THROW(f.data<std::uint8_t>(), std::runtime_error);
}

TEST(InferOrt, StatusesCarryMessagesAndDmlIsModelled) {
  const ort::OrtApi* api = ort::OrtGetApiBase()->GetApi(ort::ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(ort::OrtGetApiBase()->GetApi(ort::ORT_API_VERSION + 1), nullptr);
  ort::OrtEnv* env = nullptr;
  ASSERT_EQ(api->CreateEnv(ort::ORT_LOGGING_LEVEL_WARNING, "t", &env), nullptr);
  ort::OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  ort::OrtSession* session = nullptr;
  const char junk[] = "not a model";
  ort::OrtStatus* s = api->CreateSessionFromArray(env, junk, sizeof junk, options, &session);
  ASSERT_NE(s, nullptr);
  EXPECT_GT(std::strlen(api->GetErrorMessage(s)), 0u);
  api->ReleaseStatus(s);
  auto append = reinterpret_cast<ort::OrtSessionOptionsAppendExecutionProvider_DML_Fn>(ctl::infer::DmlExport());
  ctl::infer::SetDmlRefused(true);
  s = append(options, 0);
  ASSERT_NE(s, nullptr);
  api->ReleaseStatus(s);
  ctl::infer::SetDmlRefused(false);
  EXPECT_EQ(append(options, 3), nullptr);
  EXPECT_EQ(ctl::infer::LastDmlDevice(), 3);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

TEST(InferHardware, CpuidVendorAndDirect3D12PerAdapter) {
  int regs[4];
  ctl::cpuid::SetVendor("AuthenticAMD");
  __cpuid(regs, 0);
  char text[13] = {};
  std::memcpy(text, &regs[1], 4);
  std::memcpy(text + 4, &regs[3], 4);
  std::memcpy(text + 8, &regs[2], 4);
  EXPECT_STREQ(text, "AuthenticAMD");

  testsupport::ScopedSimRoot root;
  const LUID gpu{0x4242, 0};
  ctl::display::AddAdapter({gpu, "NVIDIA GeForce", "PCI\\VEN_10DE&DEV_2882", 1});
  IDXGIFactory1* factory = nullptr;
  ASSERT_TRUE(SUCCEEDED(CreateDXGIFactory1(IDXGIFactory1::kIID, reinterpret_cast<void**>(&factory))));
  IDXGIAdapter1* adapter = nullptr;
  ASSERT_TRUE(SUCCEEDED(factory->EnumAdapters1(0, &adapter)));
  ID3D12Device* device = nullptr;
  EXPECT_TRUE(SUCCEEDED(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, ID3D12Device::kIID,
                                          reinterpret_cast<void**>(&device))));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(ctl::d3d12::LiveDevices(), 1u);
  device->Release();
  EXPECT_EQ(ctl::d3d12::LiveDevices(), 0u);
  ctl::d3d12::SetCreatesDevice(gpu, false);
  EXPECT_EQ(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, ID3D12Device::kIID, reinterpret_cast<void**>(&device)),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(ctl::d3d12::CreateDeviceCalls(), 2u);
  // A value that is no feature level is refused before the adapter is asked.
  EXPECT_EQ(D3D12CreateDevice(adapter, static_cast<D3D_FEATURE_LEVEL>(0xd000), ID3D12Device::kIID, nullptr),
            E_INVALIDARG);
  ctl::d3d12::SetCreatesDevice(gpu, true);
  EXPECT_EQ(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_12_1, ID3D12Device::kIID, nullptr), S_FALSE);
  adapter->Release();
  factory->Release();
}

TEST(InferSetupApi, DevicesOfOtherClassesAndTheirProperties) {
  testsupport::ScopedSimRoot root;
  const GUID kSystem = GuidFromString("{4d36e97d-e325-11ce-bfc1-08002be10318}");
  ctl::setupapi::AddDevice({kSystem, "PCI\\VEN_8086&DEV_643E\\3&1", {"PCI\\VEN_8086&DEV_643E&REV_04", "PCI\\VEN_8086"},
                            "", "Intel(R) AI Boost", true});
  ctl::setupapi::AddDevice({kSystem, "PCI\\GONE\\1", {"PCI\\VEN_1234"}, "Gone", "Gone", false});
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HDEVINFO);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &d));  // the absent device is not listed
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  BYTE buffer[256];
  DWORD type = 0, needed = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &needed));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "PCI\\VEN_8086&DEV_643E&REV_04");
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_FRIENDLYNAME, nullptr, buffer, sizeof buffer, nullptr));
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DEVICEDESC, nullptr, buffer, 4, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 18u);
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 1u);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(ctl::setupapi::OpenDeviceInfoSets(), 0u);
}

TEST(InferModules, LoadLibraryJournalKeepsTheNamesAsAsked) {
  ctl::Modules::clearLoadRequests();
  ctl::Modules::addModelled(u"journal_test.dll", {});
  HMODULE m = LoadLibraryW(u"C:\\Program Files\\App\\journal_test.dll");
  ASSERT_NE(m, nullptr);
  LoadLibraryW(u"missing_module.dll");
  EXPECT_EQ(ctl::Modules::loadRequests(),
            (std::vector<std::u16string>{u"C:\\Program Files\\App\\journal_test.dll", u"missing_module.dll"}));
  FreeLibrary(m);
  ctl::Modules::remove(u"journal_test.dll");
}
