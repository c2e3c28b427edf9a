# The main job builds with nothing but the toolchain: every header its objects include comes
# from the compiler or the C library, and its binaries need no shared library beyond those.
#   cmake -DOBJECTS=<obj|obj|...> -DBINARIES=<file|file|...> -P check_main_job_dependencies.cmake
# The compiler's dependency files (<object>.d) list the headers; a generator that consumes them
# (Ninja) leaves none, and the header part is then reported as skipped.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" BINARIES "${BINARIES}")

# Compiler and C library headers (build-essential: gcc, g++, libc6-dev, linux-libc-dev), clang's own.
set(toolchain_headers "^/usr/include/[^/]+\\.h$|^/usr/include/(c\\+\\+|x86_64-linux-gnu|aarch64-linux-gnu|linux|asm|asm-generic|sys|bits|gnu|net|netinet|arpa|rpc|scsi|sound|mtd|rdma|misc|video|xen|drm)/|^/usr/lib/gcc/|^/usr/lib/llvm-[0-9]+/")
set(foreign)
set(depfiles 0)
foreach(object ${OBJECTS})
  if(NOT EXISTS "${object}.d")
    continue()
  endif()
  math(EXPR depfiles "${depfiles} + 1")
  file(READ "${object}.d" deps)
  string(REGEX MATCHALL "/usr/[^ \\\\\n]+" headers "${deps}")
  foreach(h ${headers})
    if(NOT h MATCHES "${toolchain_headers}")
      list(APPEND foreign "${h} (from ${object})")
    endif()
  endforeach()
endforeach()
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "the main job includes headers that are not the toolchain's:\n  ${foreign}\n"
                      "Move what needs them into tests/, bench/ or an optional part.")
endif()

# Shared libraries the binaries load: the main job's own, the C and C++ runtimes, and the
# sanitizer runtimes of the instrumented builds.
find_program(READELF readelf)
set(allowed_needed "^(libkavrel|libkavrel_host|libstdc\\+\\+|libm|libc|libgcc_s|libmvec|ld-linux[-a-z0-9_]*|lib(a|ub|t|l)san)\\.so")
if(READELF)
  foreach(binary ${BINARIES})
    execute_process(COMMAND ${READELF} -d ${binary} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "readelf -d ${binary} failed")
    endif()
    string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
    foreach(n ${needed})
      string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" n "${n}")
      if(NOT n MATCHES "${allowed_needed}")
        message(FATAL_ERROR "${binary} needs ${n}, which is not part of the toolchain")
      endif()
    endforeach()
  endforeach()
endif()
if(depfiles EQUAL 0)
  message("no dependency files next to the objects: headers not checked")
endif()
