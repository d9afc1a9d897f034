# One case of the include boundary: compiles (syntax only) a source whose one line includes HEADER,
# with the include directories listed in VIEW_FILE, and checks the result against EXPECT:
#   reachable    the source compiles;
#   unreachable  the compiler stops because it cannot find HEADER itself, for no other reason.
# HEADER must exist under SOURCE_ROOT, so that a renamed or removed header cannot pass as
# unreachable.
#
#   cmake -DCOMPILER=<c++> -DSTANDARD_FLAG=<-std=...> -DVIEW_FILE=<file> -DSOURCE_ROOT=<src>
#         -DHEADER=<engine/...hpp> -DEXPECT=reachable|unreachable -DWORK_DIR=<dir>
#         -P check_include_boundary.cmake

foreach(required COMPILER VIEW_FILE SOURCE_ROOT HEADER EXPECT WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_include_boundary: ${required} is not set")
  endif()
endforeach()
if(NOT EXPECT MATCHES "^(reachable|unreachable)$")
  message(FATAL_ERROR "check_include_boundary: EXPECT is ${EXPECT}, not reachable or unreachable")
endif()
if(NOT EXISTS "${SOURCE_ROOT}/${HEADER}")
  message(FATAL_ERROR "${HEADER} does not exist under ${SOURCE_ROOT}: the case names no header")
endif()

include("${VIEW_FILE}")  # sets include_directories and implicit_directories
list(REMOVE_DUPLICATES include_directories)
if(implicit_directories)
  list(REMOVE_ITEM include_directories ${implicit_directories})
endif()
set(flags ${STANDARD_FLAG} -fsyntax-only)
foreach(directory ${include_directories})
  list(APPEND flags "-I${directory}")
endforeach()

string(MAKE_C_IDENTIFIER "${HEADER}" case_name)
set(source "${WORK_DIR}/${case_name}.cpp")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
execute_process(COMMAND "${COMPILER}" ${flags} "${source}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)

# GCC: "fatal error: <header>: No such file or directory"; clang: "'<header>' file not found".
string(REPLACE "." "\\." header_pattern "${HEADER}")
set(missing "(${header_pattern}: No such file or directory|'${header_pattern}' file not found)")

if(EXPECT STREQUAL "reachable")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} does not compile with the shell's includes:\n${output}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "${HEADER}, private to its subsystem, compiles with the shell's includes")
elseif(NOT output MATCHES "${missing}")
  message(FATAL_ERROR "${HEADER} fails with the shell's includes, but not as a header the shell "
                      "cannot see:\n${output}")
endif()
message(STATUS "${HEADER}: ${EXPECT} from the shell, as it should be")
