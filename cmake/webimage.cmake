# The web image: tools/mkqfs/mkqfs.py packs a folder of web files into a
# "QFS3" image and a C++ source holding it. The product image comes from
# web/ in the repository root (a missing folder gives an image without
# files). Python 3's standard library is all the tool needs.
find_program(NH_PYTHON3 python3 HINTS /usr/bin REQUIRED)

# Sets out_var to the generated source of the product image.
function(nh_web_image_source root out_var)
  set(gen ${CMAKE_BINARY_DIR}/generated)
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS ${root}/web/*)
  add_custom_command(
    OUTPUT ${gen}/web_image.cpp ${gen}/web_image.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${NH_PYTHON3} ${root}/tools/mkqfs/mkqfs.py ${root}/web ${gen}/web_image.bin --cpp ${gen}/web_image.cpp
    DEPENDS ${root}/tools/mkqfs/mkqfs.py ${web_files}
    COMMENT "Packing the web image"
    VERBATIM)
  set(${out_var} ${gen}/web_image.cpp PARENT_SCOPE)
endfunction()
