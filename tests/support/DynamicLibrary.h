#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// A library opened for one test, RTLD_LOCAL as hosts open plug-ins by
// default, and closed with the test.
class DynamicLibrary {
public:
    explicit DynamicLibrary(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!m_handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~DynamicLibrary() { dlclose(m_handle); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    template <class Fn>
    Fn entry(const char* name) const {
        void* symbol = dlsym(m_handle, name);
        if (!symbol) throw std::runtime_error(std::string("dlsym: ") + name);
        return reinterpret_cast<Fn>(symbol);
    }

private:
    void* m_handle;
};
