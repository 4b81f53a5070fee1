# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all: fortified libc
# calls, the stack protector, format checks, and full relro with bindnow at link time. Every
# target of a normal build gets them, so the packaged program is built as Debian builds its own.
# The optimisation and debug flags stay the build type's, and the file-prefix map is left out: it
# names the source folder, which would keep compiler caches from being shared between trees.
# Not in the sanitizer and fuzz builds, whose instrumentation fortification gets in the way of.
option(BRACKWEN_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT BRACKWEN_HARDENING OR BRACKWEN_SANITIZE OR BRACKWEN_FUZZ)
  return()
endif()
find_program(BRACKWEN_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT BRACKWEN_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

# hardening_flags(VARIABLE NAME): the flags dpkg-buildflags gives for NAME (CXXFLAGS, ...).
function(hardening_flags variable name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${BRACKWEN_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(g[0-9]*|O[0-9sgz]?|f(file|debug|macro)-prefix-map=.*)$")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

hardening_flags(hardening_cppflags CPPFLAGS)
hardening_flags(hardening_cxxflags CXXFLAGS)
hardening_flags(hardening_cflags CFLAGS)
hardening_flags(hardening_ldflags LDFLAGS)
add_compile_options(${hardening_cppflags} "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxxflags}>"
                    "$<$<COMPILE_LANGUAGE:C>:${hardening_cflags}>")
add_link_options(${hardening_ldflags})
message(STATUS "hardening: ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags}")
