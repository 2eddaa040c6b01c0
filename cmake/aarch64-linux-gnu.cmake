# Cross build for 64-bit Arm Linux with Debian's aarch64 toolchain
# (g++-aarch64-linux-gnu) and arm64 multiarch packages: target libraries live
# in /usr/lib/aarch64-linux-gnu, architecture-independent headers and CMake
# packages (Eigen, nlohmann/json) in /usr/include and /usr/share.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Test programs run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so
# CTest and GoogleTest's test discovery work as in a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 pkg-config files only; the build machine's would name x86-64
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# JUCE's CMake package holds only module sources and scripts, and Debian
# installs it in the build machine's library folder.
if(NOT DEFINED JUCE_DIR)
  file(GLOB _juce_dirs /usr/lib/x86_64-linux-gnu/cmake/JUCE-*)
  if(_juce_dirs)
    list(GET _juce_dirs 0 _juce_dir)
    set(JUCE_DIR "${_juce_dir}" CACHE PATH "JUCE's CMake package")
  endif()
endif()

# The programs load the multiarch arm64 C library (libc6:arm64) through
# qemu's default root, /. With the cross toolchain's older copy instead
# (-L /usr/aarch64-linux-gnu), Debian 12's qemu 7.2 hangs a program at its
# first pthread_create.
find_program(OMBREL_QEMU_AARCH64 qemu-aarch64)
if(OMBREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${OMBREL_QEMU_AARCH64}")
endif()
