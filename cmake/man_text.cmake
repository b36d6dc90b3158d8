# cmake -DGROFF=groff -DPAGE=man/qvz.1 -DOUT=qvz.txt -P man_text.cmake
#
# A manual page as plain ASCII text with CR LF line ends, for Windows: no
# hyphenation, no bold or underline by overstriking, no terminal escapes.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${GROFF} -man -Tascii -rHY=0 -P-cbou ${PAGE}
  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR err)
  message(FATAL_ERROR "groff on ${PAGE} failed (${rc}): ${err}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT}.part "${text}")
file(RENAME ${OUT}.part ${OUT})
