# A 32-bit x86 build on a Debian machine: Debian's cross compiler, and the
# i386 libraries (libvterm, GoogleTest) of the multiarch :i386 packages.
# cmake -DCMAKE_TOOLCHAIN_FILE=tests/cross/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config reads the i386 libraries' files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
