# Warnings and sanitizers live on interface targets that every layer links,
# so a preset switches them for the whole tree at once.

# Off unless asked: a packager's plain configure must survive the warnings a
# newer compiler adds. The presets (developers, CI) turn it on.
option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)

add_library(corvane_sanitizers INTERFACE)
if(CORVANE_SANITIZE)
  target_compile_options(corvane_sanitizers INTERFACE
    -fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(corvane_sanitizers INTERFACE -fsanitize=${CORVANE_SANITIZE})
endif()

add_library(corvane_options INTERFACE)
target_link_libraries(corvane_options INTERFACE corvane_warnings corvane_sanitizers)
target_include_directories(corvane_options INTERFACE ${PROJECT_SOURCE_DIR})

# Debian's build flags (`dpkg-buildflags`, all hardening on: fortify,
# stack protector, format checks, PIE, relro and bindnow), as a Debian
# package build has them. The package preset turns this on.
option(CORVANE_DPKG_BUILDFLAGS "Compile and link with the flags dpkg-buildflags gives" OFF)
if(CORVANE_DPKG_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # CMake has no CPPFLAGS: they go with each language's flags.
  string(APPEND CMAKE_C_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${dpkg_LDFLAGS}")
  endforeach()
  message(STATUS "dpkg-buildflags: ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS} | ${dpkg_LDFLAGS}")
endif()
