# fastdds_generate_type_support(TARGET <name> IDL <file>)
#
# Generates Fast DDS type support (with TypeObject) from an IDL file at build
# time and wraps it in a static, position-independent library target.
find_program(FASTDDSGEN_EXECUTABLE fastddsgen REQUIRED)

function(fastdds_generate_type_support)
    cmake_parse_arguments(ARG "" "TARGET;IDL" "" ${ARGN})
    if(NOT ARG_TARGET OR NOT ARG_IDL)
        message(FATAL_ERROR "fastdds_generate_type_support needs TARGET and IDL")
    endif()

    get_filename_component(idl_path "${ARG_IDL}" ABSOLUTE)
    get_filename_component(idl_name "${ARG_IDL}" NAME_WE)
    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}")
    set(tmp_dir "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.tmp")
    set(generated
        "${out_dir}/${idl_name}.cxx"
        "${out_dir}/${idl_name}.h"
        "${out_dir}/${idl_name}PubSubTypes.cxx"
        "${out_dir}/${idl_name}PubSubTypes.h"
        "${out_dir}/${idl_name}TypeObject.cxx"
        "${out_dir}/${idl_name}TypeObject.h")

    add_custom_command(
        OUTPUT ${generated}
        COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}" "${tmp_dir}"
        # Without -XX:-UsePerfData the JVM leaves hsperfdata files in /tmp.
        COMMAND ${CMAKE_COMMAND} -E env JAVA_TOOL_OPTIONS=-XX:-UsePerfData
                "${FASTDDSGEN_EXECUTABLE}" -replace -typeobject -cs
                -t "${tmp_dir}" -d "${out_dir}" "${idl_path}"
        DEPENDS "${idl_path}"
        COMMENT "Generating Fast DDS type support for ${idl_name}.idl"
        VERBATIM)

    add_library(${ARG_TARGET} STATIC ${generated})
    set_target_properties(${ARG_TARGET} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${ARG_TARGET} PUBLIC "$<BUILD_INTERFACE:${out_dir}>")
    target_link_libraries(${ARG_TARGET} PUBLIC fastrtps fastcdr)
    # Generated code is not ours to keep warning-free.
    target_compile_options(${ARG_TARGET} PRIVATE -w)
endfunction()
