# cmake -DFILE=PATH -DMAX=BYTES -P size_check.cmake: fails when FILE is
# larger than MAX bytes, and says how large it is either way.
file(SIZE ${FILE} size)
if(size GREATER MAX)
  message(FATAL_ERROR "${FILE}: ${size} bytes, over the budget of ${MAX}")
endif()
message(STATUS "${FILE}: ${size} bytes (budget ${MAX})")
