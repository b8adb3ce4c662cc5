// Small owners for Win32 handles and GDI objects: each closes what it holds
// when it goes out of scope, so every return path releases it. Move-only, no
// exceptions, nothing allocated; an owner is as large as what it holds.
//
//   FileHandle file(CreateFileA(...));
//   if (!file) return false;            // nothing to close
//   ReadFile(file.Get(), ...);          // closed at the end of the scope
#pragma once

#include <windows.h>

// Owns one value of Traits::Type; Traits gives Empty(), IsSet(value) and
// Close(value).
template <typename Traits>
class Owner {
public:
    using Type = typename Traits::Type;

    Owner() : value_(Traits::Empty()) {}
    explicit Owner(Type value) : value_(value) {}
    ~Owner() { Reset(); }
    Owner(Owner&& other) : value_(other.Release()) {}
    Owner& operator=(Owner&& other) {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    Type Get() const { return value_; }
    explicit operator bool() const { return Traits::IsSet(value_); }
    // Hands the value on; the owner is empty after it.
    Type Release() {
        Type value = value_;
        value_ = Traits::Empty();
        return value;
    }
    // Closes what is held and takes `value` instead.
    void Reset(Type value = Traits::Empty()) {
        if (Traits::IsSet(value_)) Traits::Close(value_);
        value_ = value;
    }

private:
    Type value_;
};

// A kernel handle (file, mapping, process, thread). Both null and
// INVALID_HANDLE_VALUE mean none: the system returns one or the other.
struct KernelHandleTraits {
    using Type = HANDLE;
    static Type Empty() { return nullptr; }
    static bool IsSet(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { CloseHandle(h); }
};
using KernelHandle = Owner<KernelHandleTraits>;

// A view of a file mapping.
struct MappedViewTraits {
    using Type = void*;
    static Type Empty() { return nullptr; }
    static bool IsSet(Type v) { return v != nullptr; }
    static void Close(Type v) { UnmapViewOfFile(v); }
};
using MappedView = Owner<MappedViewTraits>;

// A search of FindFirstFileA.
struct FindHandleTraits {
    using Type = HANDLE;
    static Type Empty() { return INVALID_HANDLE_VALUE; }
    static bool IsSet(Type h) { return h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { FindClose(h); }
};
using FindHandle = Owner<FindHandleTraits>;

// An open registry key.
struct RegistryKeyTraits {
    using Type = HKEY;
    static Type Empty() { return nullptr; }
    static bool IsSet(Type k) { return k != nullptr; }
    static void Close(Type k) { RegCloseKey(k); }
};
using RegistryKey = Owner<RegistryKeyTraits>;

// A GDI object (font, bitmap, palette, brush) of type T.
template <typename T>
struct GdiObjectTraits {
    using Type = T;
    static Type Empty() { return nullptr; }
    static bool IsSet(Type o) { return o != nullptr; }
    static void Close(Type o) { DeleteObject(o); }
};
template <typename T>
using GdiObject = Owner<GdiObjectTraits<T>>;

// A device context made with CreateCompatibleDC.
struct MemoryDcTraits {
    using Type = HDC;
    static Type Empty() { return nullptr; }
    static bool IsSet(Type dc) { return dc != nullptr; }
    static void Close(Type dc) { DeleteDC(dc); }
};
using MemoryDc = Owner<MemoryDcTraits>;

// The device context of a window, from GetDC: released to that window.
class WindowDc {
public:
    explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
    ~WindowDc() {
        if (dc_) ReleaseDC(window_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;

    HDC Get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
};

// An object selected into a device context; the earlier one is selected
// back at the end of the scope.
class Selection {
public:
    Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~Selection() {
        if (previous_) SelectObject(dc_, previous_);
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};
