# The hub's layers, one static library each, every one linking only the
# layers below it. Shared by the main build and the fuzz build
# (tests/fuzz), so both compile the same sources.
#
# Each layer exposes only its own folders, through a folder of symbolic
# links under the build tree (<build>/layers/<target>/<folder> -> the source
# folder), so includes read "qapi/qutil.h", "oslib/nic_os.h",
# "httpsupport/httpreq.h" and so on, and an include of a layer above does
# not compile. The *.cpp of each folder are globbed: a new file in a
# folder lands in that folder's layer by itself.
#
# Before including: NH_ROOT (the source tree) and optionally
# NH_LAYER_OPTIONS (extra compile options for every layer's sources).

set(NH_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)

# Layers whose sources compile with the strict warnings as errors (a
# narrowing is fixed with the right type or a checked conversion, not a
# blanket cast). The tests, tools and fuzz targets are not among them.
# A cut message text is what a bounded snprintf is for, and whether GCC
# warns of it depends on the optimisation level: it stays a warning, so the
# debug and release builds fail on the same code.
set(NH_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Werror
    -Wno-error=format-truncation)
# GCC's meaning of these flags is the one the code is held to; the fuzz
# build's clang warns differently under the same names.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(NH_STRICT_LAYERS nh_platform nh_qapi nh_base nh_http nh_services nh_host)
else()
  set(NH_STRICT_LAYERS)
endif()

# nh_layer(<target> FOLDERS <folder>... [FILES <stem>...] [LINKS <lib>...])
# FOLDERS are exposed under their last path component; FILES are single
# stems (path without .h/.cpp) exposed at the layer's include root.
function(nh_layer target)
  cmake_parse_arguments(L "" "" "FOLDERS;FILES;LINKS;EXCLUDE" ${ARGN})
  set(inc ${NH_LAYER_INCLUDE_ROOT}/${target})
  file(MAKE_DIRECTORY ${inc})
  set(sources)
  foreach(folder ${L_FOLDERS})
    get_filename_component(name ${folder} NAME)
    file(CREATE_LINK ${NH_ROOT}/${folder} ${inc}/${name} SYMBOLIC)
    file(GLOB found CONFIGURE_DEPENDS ${NH_ROOT}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(stem ${L_FILES})
    get_filename_component(name ${stem} NAME)
    file(CREATE_LINK ${NH_ROOT}/${stem}.h ${inc}/${name}.h SYMBOLIC)
    # Compiled through a link in the layer folder: a quoted include looks
    # first in the folder of the file as named, which then holds only this
    # layer's links, not the source folder with the layers above.
    if(EXISTS ${NH_ROOT}/${stem}.cpp)
      file(CREATE_LINK ${NH_ROOT}/${stem}.cpp ${inc}/${name}.cpp SYMBOLIC)
      list(APPEND sources ${inc}/${name}.cpp)
    endif()
  endforeach()
  foreach(pattern ${L_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${inc})
  target_compile_options(${target} PRIVATE ${NH_LAYER_OPTIONS})
  if(target IN_LIST NH_STRICT_LAYERS)
    target_compile_options(${target} PRIVATE ${NH_STRICT_WARNINGS})
  endif()
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()

find_package(Threads REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)

# (1) our Linux layer
nh_layer(nh_platform FOLDERS platform LINKS Threads::Threads)
# (2) the device-access library
nh_layer(nh_qapi FOLDERS Public/cpp/Sources/qapi
         LINKS nh_platform ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
# (3) the server's base: channels, network server, UDP slots, emulated
# flash, and the log with the product texts
nh_layer(nh_base FOLDERS oslib LINKS nh_qapi)
# (4) the HTTP server and /api, the flash filesystem, the special pages
nh_layer(nh_http FOLDERS Private/httpsupport Private/qfs Private/qhttpsrv LINKS nh_base)
# with the web image compiled in (cmake/webimage.cmake)
include(${NH_ROOT}/cmake/webimage.cmake)
nh_web_image_source(${NH_ROOT} NH_WEB_IMAGE_SOURCE)
target_sources(nh_http PRIVATE ${NH_WEB_IMAGE_SOURCE})
# (5) the hub services
nh_layer(nh_services FOLDERS Private/qhub Private/ssdp Private/qfirmupd LINKS nh_http)
# (6) the host program, less its main()
nh_layer(nh_host FOLDERS host EXCLUDE ".*/host/main\\.cpp$" LINKS nh_services)
