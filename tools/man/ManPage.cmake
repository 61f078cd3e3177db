# Writes the man page of one moxel command from its --help, with help2man.
# Run with cmake -P and:
#   HELP2MAN  the help2man program     PROGRAM  the moxel executable
#   COMMAND   "echo", "security", or "" for the tool itself
#   SUBCOMMANDS  commands of COMMAND whose --help becomes a section each
#   SUMMARY   the one line of the NAME section
#   VERSION   the tool's version       OUTPUT   the page to write
set(page_name moxel)
set(help_option --help)
set(see_also "moxel(1)")
if(COMMAND)
    set(page_name "moxel-${COMMAND}")
    set(help_option "${COMMAND} --help")
else()
    set(see_also "moxel-echo(1), moxel-send(1), moxel-list(1), moxel-info(1), moxel-stats(1), moxel-security(1)")
endif()

set(include_file "${OUTPUT}.include")
file(WRITE "${include_file}" "[SEE ALSO]\n${see_also}\n")
execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}" "--help-option=${help_option}"
            "--name=${SUMMARY}" "--include=${include_file}" "--output=${OUTPUT}" "${PROGRAM}"
    RESULT_VARIABLE failed)
file(REMOVE "${include_file}")
if(failed)
    message(FATAL_ERROR "help2man could not write ${OUTPUT} from '${PROGRAM} ${help_option}'")
endif()

file(READ "${OUTPUT}" page)
# help2man names every page after the program; each command has its own.
string(TOUPPER "${page_name}" title)
string(REGEX REPLACE "\n\\.TH MOXEL " "\n.TH ${title} " page "${page}")
string(REGEX REPLACE "\n\\.SH NAME\nmoxel \\\\- " "\n.SH NAME\n${page_name} \\\\- " page "${page}")

# The commands of a command, each its --help as it stands.
foreach(subcommand IN LISTS SUBCOMMANDS)
    execute_process(COMMAND "${PROGRAM}" ${COMMAND} ${subcommand} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "'${PROGRAM} ${COMMAND} ${subcommand} --help' failed")
    endif()
    string(REPLACE "\\" "\\e" help "${help}")
    # A line that begins with a dot or a quote would be read as a request.
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    string(TOUPPER "${COMMAND} ${subcommand}" heading)
    set(section ".SH \"${heading}\"\n.nf\n${help}.fi\n")
    string(FIND "${page}" ".SH \"SEE ALSO\"" at)
    string(SUBSTRING "${page}" 0 ${at} before)
    string(SUBSTRING "${page}" ${at} -1 after)
    set(page "${before}${section}${after}")
endforeach()
file(WRITE "${OUTPUT}" "${page}")
