#include "w32/pdh.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/pdh_internal.h"
#include "w32/sim/inject.h"

namespace w32 {
namespace {

using detail::pdh::Item;

struct MachineCounter {
  bool rate = true;
  std::vector<std::vector<Item>> samples;
  std::size_t taken = 0;  // collections served so far
};

struct Counter {
  std::uintptr_t query = 0;
  std::string object, counter, instance;  // instance: "" none, "*" all
  std::vector<Item> sample;
};

struct Query {
  std::size_t collections = 0;
  std::vector<std::uintptr_t> counters;
};

struct State {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, MachineCounter> machine;
  std::map<std::uintptr_t, Query> queries;
  std::map<std::uintptr_t, Counter> counters;
  std::map<std::string, std::size_t> calls;
  std::uintptr_t next = 0x9D0000;
};

State& S() {
  static State* s = new State();
  return *s;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::pair<std::string, std::string> Key(const std::string& object, const std::string& counter) {
  return {Upper(object), Upper(counter)};
}

struct Path {
  std::string object, instance, counter;
};

std::optional<Path> ParsePath(const std::string& text) {
  if (text.size() < 4 || text[0] != '\\') return std::nullopt;
  const std::size_t slash = text.find('\\', 1);
  if (slash == std::string::npos || slash + 1 >= text.size()) return std::nullopt;
  Path p;
  std::string head = text.substr(1, slash - 1);
  p.counter = text.substr(slash + 1);
  if (auto open = head.find('('); open != std::string::npos) {
    if (head.back() != ')') return std::nullopt;
    p.instance = head.substr(open + 1, head.size() - open - 2);
    head.resize(open);
  }
  p.object = head;
  if (p.object.empty() || p.counter.empty()) return std::nullopt;
  return p;
}

std::vector<Item> ItemsLocked(State& s, const Counter& c) {
  const Query& q = s.queries[c.query];
  const bool rate = s.machine[Key(c.object, c.counter)].rate;
  std::vector<Item> out;
  for (const auto& item : c.sample) {
    if (!c.instance.empty() && c.instance != "*" && Upper(item.instance) != Upper(c.instance)) continue;
    Item i = item;
    if (rate && q.collections < 2) i.cstatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    out.push_back(i);
  }
  return out;
}

void Format(DWORD format, const Item& item, PDH_FMT_COUNTERVALUE& v) {
  v.CStatus = item.cstatus;
  if (format & PDH_FMT_LARGE) {
    v.largeValue = static_cast<LONGLONG>(std::llround(item.value));
  } else if (format & PDH_FMT_LONG) {
    v.longValue = static_cast<LONG>(std::lround(item.value));
  } else {
    v.doubleValue = item.value;
  }
}

bool KnownFormat(DWORD format) { return (format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE)) != 0; }

}  // namespace

PDH_STATUS PdhOpenQueryA(LPCSTR szDataSource, DWORD_PTR, PDH_HQUERY* phQuery) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().calls["PdhOpenQueryA"];
  }
  if (auto code = sim::Injected("PdhOpenQueryA")) return static_cast<PDH_STATUS>(*code);
  if (!phQuery || szDataSource) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  const std::uintptr_t id = s.next += 0x10;
  s.queries[id] = {};
  *phQuery = reinterpret_cast<PDH_HQUERY>(id);
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS PdhAddCounterA(PDH_HQUERY hQuery, LPCSTR szFullCounterPath, DWORD_PTR, PDH_HCOUNTER* phCounter) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().calls["PdhAddCounterA"];
  }
  if (auto code = sim::Injected("PdhAddCounterA", szFullCounterPath)) return static_cast<PDH_STATUS>(*code);
  if (!phCounter || !szFullCounterPath) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  const auto q = reinterpret_cast<std::uintptr_t>(hQuery);
  if (!s.queries.count(q)) return PDH_INVALID_HANDLE;
  auto path = ParsePath(szFullCounterPath);
  if (!path) return PDH_CSTATUS_BAD_COUNTERNAME;
  bool objectKnown = false;
  for (const auto& [key, mc] : s.machine) objectKnown = objectKnown || key.first == Upper(path->object);
  if (!objectKnown) return PDH_CSTATUS_NO_OBJECT;
  if (!s.machine.count(Key(path->object, path->counter))) return PDH_CSTATUS_NO_COUNTER;
  const std::uintptr_t id = s.next += 0x10;
  s.counters[id] = Counter{q, path->object, path->counter, path->instance, {}};
  s.queries[q].counters.push_back(id);
  *phCounter = reinterpret_cast<PDH_HCOUNTER>(id);
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().calls["PdhCollectQueryData"];
  }
  if (auto code = sim::Injected("PdhCollectQueryData")) return static_cast<PDH_STATUS>(*code);
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  auto it = s.queries.find(reinterpret_cast<std::uintptr_t>(hQuery));
  if (it == s.queries.end()) return PDH_INVALID_HANDLE;
  if (it->second.counters.empty()) return PDH_NO_DATA;
  ++it->second.collections;
  for (auto id : it->second.counters) {
    Counter& c = s.counters[id];
    MachineCounter& mc = s.machine[Key(c.object, c.counter)];
    if (mc.samples.empty()) {
      c.sample.clear();
    } else {
      c.sample = mc.samples[std::min(mc.taken, mc.samples.size() - 1)];
    }
    ++mc.taken;
  }
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
                                       PDH_FMT_COUNTERVALUE* pValue) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().calls["PdhGetFormattedCounterValue"];
  }
  if (auto code = sim::Injected("PdhGetFormattedCounterValue")) return static_cast<PDH_STATUS>(*code);
  if (!pValue || !KnownFormat(dwFormat)) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  auto it = s.counters.find(reinterpret_cast<std::uintptr_t>(hCounter));
  if (it == s.counters.end()) return PDH_INVALID_HANDLE;
  auto items = ItemsLocked(s, it->second);
  if (lpdwType) *lpdwType = 0;
  std::memset(pValue, 0, sizeof *pValue);
  if (items.empty()) {
    pValue->CStatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    return PDH_CSTATUS_INVALID_DATA;
  }
  Format(dwFormat, items.front(), *pValue);
  return pValue->CStatus == 0 ? PDH_CSTATUS_VALID_DATA : static_cast<PDH_STATUS>(pValue->CStatus);
}

PDH_STATUS PdhGetFormattedCounterArrayA(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwBufferSize,
                                        LPDWORD lpdwItemCount, PDH_FMT_COUNTERVALUE_ITEM_A* ItemBuffer) {
  {
    std::lock_guard<std::mutex> g(S().m);
    ++S().calls["PdhGetFormattedCounterArrayA"];
  }
  if (auto code = sim::Injected("PdhGetFormattedCounterArrayA")) return static_cast<PDH_STATUS>(*code);
  if (!lpdwBufferSize || !lpdwItemCount || !KnownFormat(dwFormat)) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  auto it = s.counters.find(reinterpret_cast<std::uintptr_t>(hCounter));
  if (it == s.counters.end()) return PDH_INVALID_HANDLE;
  auto items = ItemsLocked(s, it->second);
  if (items.empty()) {
    *lpdwItemCount = 0;
    return PDH_NO_DATA;
  }
  std::size_t needed = items.size() * sizeof(PDH_FMT_COUNTERVALUE_ITEM_A);
  for (const auto& i : items) needed += i.instance.size() + 1;
  if (!ItemBuffer || *lpdwBufferSize < needed) {
    *lpdwBufferSize = static_cast<DWORD>(needed);
    *lpdwItemCount = static_cast<DWORD>(items.size());
    return PDH_MORE_DATA;
  }
  char* names = reinterpret_cast<char*>(ItemBuffer + items.size());
  for (std::size_t n = 0; n < items.size(); ++n) {
    std::memcpy(names, items[n].instance.c_str(), items[n].instance.size() + 1);
    ItemBuffer[n].szName = names;
    names += items[n].instance.size() + 1;
    std::memset(&ItemBuffer[n].FmtValue, 0, sizeof ItemBuffer[n].FmtValue);
    Format(dwFormat, items[n], ItemBuffer[n].FmtValue);
  }
  *lpdwBufferSize = static_cast<DWORD>(needed);
  *lpdwItemCount = static_cast<DWORD>(items.size());
  return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery) {
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  ++s.calls["PdhCloseQuery"];
  auto it = s.queries.find(reinterpret_cast<std::uintptr_t>(hQuery));
  if (it == s.queries.end()) return PDH_INVALID_HANDLE;
  for (auto id : it->second.counters) s.counters.erase(id);
  s.queries.erase(it);
  return PDH_CSTATUS_VALID_DATA;
}

namespace detail::pdh {

void AddCounter(const std::string& object, const std::string& counter, bool rate) {
  std::lock_guard<std::mutex> g(S().m);
  S().machine[Key(object, counter)].rate = rate;
}

void ScriptSamples(const std::string& object, const std::string& counter, std::vector<std::vector<Item>> samples) {
  std::lock_guard<std::mutex> g(S().m);
  auto& mc = S().machine[Key(object, counter)];
  mc.samples = std::move(samples);
  mc.taken = 0;
}

std::size_t Calls(const std::string& call) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().calls.find(call);
  return it == S().calls.end() ? 0 : it->second;
}

std::size_t OpenQueries() {
  std::lock_guard<std::mutex> g(S().m);
  return S().queries.size();
}

void Reset() {
  std::lock_guard<std::mutex> g(S().m);
  auto& s = S();
  s.machine.clear();
  s.queries.clear();
  s.counters.clear();
  s.calls.clear();
}

}  // namespace detail::pdh
}  // namespace w32
