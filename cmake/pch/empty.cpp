// The translation unit that owns a shared precompiled header (see cmake/Pch.cmake).
