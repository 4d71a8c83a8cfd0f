// Per-thread state of the layer that goes when its thread ends, as a Windows thread's does, and
// stays for the thread that calls exit: the program's exit handlers still run on that thread and
// may call the layer (a C++ thread_local of that thread is destroyed before them; on Windows its
// state lives until the process detach).
#pragma once

#include <pthread.h>

namespace w32::detail {

// A key whose destructor lies in this copy of the layer: when the object carrying the copy is
// unloaded (the process going on), its keys are deleted, so a thread that ends later runs no
// destructor in code that has gone.
void DeleteAtUnload(pthread_key_t key);
// Runs `fn` when the object carrying this copy of the layer is unloaded (not at the process's end),
// after the module's own end: a thread of the copy ends there, before its code is unmapped.
void AtCopyUnload(void (*fn)());

template <class T>
class UntilThreadEnd {
 public:
  static T& Get() {
    if (!mine_) {
      mine_ = new T;
      pthread_setspecific(Key(), mine_);
    }
    return *mine_;
  }

 private:
  static pthread_key_t Key() {
    static const pthread_key_t key = [] {
      pthread_key_t k{};
      pthread_key_create(&k, &End);
      DeleteAtUnload(k);
      return k;
    }();
    return key;
  }
  static void End(void* p) {
    mine_ = nullptr;
    delete static_cast<T*>(p);
  }
  static thread_local T* mine_;
};

template <class T>
thread_local T* UntilThreadEnd<T>::mine_ = nullptr;

}  // namespace w32::detail
