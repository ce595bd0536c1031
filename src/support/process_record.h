// Process-wide records with a defined order of construction.
//
// C++ gives no order of static construction across translation units, so every
// process-wide record of the library is declared as a `process_record<T>` (plain
// storage, no constructor of its own) and constructed by the service's one start-up
// function (service/startup.cpp) in the documented order. Each construction registers
// the record's destruction; at process exit the records are destroyed in reverse order.
#pragma once

#include <new>
#include <utility>

namespace qmre {

// Registers a destructor to run at process exit, after those registered later.
void register_teardown(void (*destroy)(void *), void *object);

template <class T>
class process_record {
public:
    template <class... Args>
    void construct(Args &&...args) {
        new (storage_) T(std::forward<Args>(args)...);
        register_teardown([](void *p) { static_cast<T *>(p)->~T(); }, storage_);
    }

    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }
    const T &get() const { return *std::launder(reinterpret_cast<const T *>(storage_)); }
    T &operator*() { return get(); }
    T *operator->() { return &get(); }
    const T &operator*() const { return get(); }
    const T *operator->() const { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace qmre
