# cmake -DIN=FILE -DOUT=FILE [-DMAN=mandoc|groff] -P text_page.cmake
# A text file for Windows, with CR LF line ends: a manual page set as plain
# ASCII text (MAN names the formatter), or else IN as it is.
if(MAN MATCHES "mandoc$")
  execute_process(COMMAND ${MAN} -T ascii -O width=78 ${IN} COMMAND col -bx
    OUTPUT_VARIABLE text RESULT_VARIABLE failed)
elseif(MAN)
  execute_process(COMMAND ${MAN} -mandoc -T ascii -P -cbou -r LL=78n ${IN}
    OUTPUT_VARIABLE text RESULT_VARIABLE failed)
else()
  file(READ ${IN} text)
  set(failed 0)
endif()
if(failed OR text STREQUAL "")
  message(FATAL_ERROR "cannot set ${IN} as text (${failed})")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
