# cmake -DGROFF=groff -DPAGE=man/qvz.1 -DOUT=qvz.txt -P man_text.cmake
#
# A manual page as plain UTF-8 text: no hyphenation, no bold or underline
# by overstriking, no terminal escapes.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${GROFF} -man -Tutf8 -rHY=0 -P-cbou ${PAGE}
  OUTPUT_FILE ${OUT}.part RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR err)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "groff on ${PAGE} failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
