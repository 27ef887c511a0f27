# Writes a help2man include with one section holding each command's help
# text as flashmere prints it, so the page never drifts from the program.
set(text "[COMMANDS]\n")
foreach(command coupler module canbus ecat run history)
  execute_process(COMMAND "${FLASHMERE}" help ${command}
                  OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "flashmere help ${command} failed: ${status}")
  endif()
  # roff: a backslash is an escape, a leading dot or quote a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
