# Fails when README does not show EXAMPLE as it stands (from its first
# #include on): the example a newcomer reads first is the one that is built.
file(READ "${EXAMPLE}" example)
string(FIND "${example}" "#include" start)
string(SUBSTRING "${example}" ${start} -1 example)
string(REGEX REPLACE "\n$" "" example "${example}")
file(READ "${README}" readme)
string(FIND "${readme}" "${example}" found)
if(found EQUAL -1)
    message(FATAL_ERROR "${README} does not show ${EXAMPLE} as it stands: copy the file's code into it")
endif()
