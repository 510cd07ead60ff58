# The processor tiers of the build, read from tiers.def, and zelvar_tiered_objects, which
# compiles a layer's vector sources once per tier. Included by the top-level CMakeLists.txt
# before any layer, so that every layer can call it.

# ZELVAR_TIERS: this architecture's tiers, lowest first; ZELVAR_TIER_OPTIONS_<tier>: the
# compiler options of each, as a list.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(ZELVAR_ARCHITECTURE x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZELVAR_ARCHITECTURE aarch64)
else()
  message(FATAL_ERROR "zelvar's vector code is written for x86-64 and aarch64, not ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tiers.def)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/tiers.def tier_rows REGEX "^TIER\\(")
set(tiers "")
foreach(row IN LISTS tier_rows)
  if(NOT row MATCHES "^TIER\\(([a-z0-9_]+), *([a-z0-9_]+), *\"([^\"]*)\", *\"[^\"]*\"\\)$")
    message(FATAL_ERROR "tiers.def: a row this build cannot read: ${row}")
  endif()
  if(CMAKE_MATCH_2 STREQUAL ZELVAR_ARCHITECTURE)
    list(APPEND tiers ${CMAKE_MATCH_1})
    separate_arguments(options UNIX_COMMAND "${CMAKE_MATCH_3}")
    set(ZELVAR_TIER_OPTIONS_${CMAKE_MATCH_1} "${options}" CACHE INTERNAL "")
  endif()
endforeach()
set(ZELVAR_TIERS "${tiers}" CACHE INTERNAL "this architecture's processor tiers, lowest first")

# zelvar_tiered_objects(<name> SOURCES <source>... [LINK <library>...]): an object
# library <name>_<tier> for each tier, whose sources are compiled with the tier's options,
# ZELVAR_TIER=<tier> and exact arithmetic, against the usage requirements of the LINK
# libraries; <name>_OBJECTS, set in the caller's scope, lists the objects of every tier
# for the targets that link them.
function(zelvar_tiered_objects name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  set(objects "")
  foreach(tier IN LISTS ZELVAR_TIERS)
    add_library(${name}_${tier} OBJECT ${arg_SOURCES})
    target_compile_definitions(${name}_${tier} PRIVATE ZELVAR_TIER=${tier})
    target_compile_options(${name}_${tier} PRIVATE ${ZELVAR_TIER_OPTIONS_${tier}} -ffp-contract=off)
    target_link_libraries(${name}_${tier} PRIVATE zelvar_simd zelvar_build_settings ${arg_LINK})
    # GCC 12's AVX-512 headers give unmasked intrinsics a self-initialised vector as their
    # unused merge source, which -W(maybe-)uninitialized reports at every inlined use (GCC
    # 13 no longer does); no lane of it is ever read.
    if(tier STREQUAL avx512 AND CMAKE_CXX_COMPILER_ID STREQUAL GNU AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${name}_${tier} PRIVATE -Wno-uninitialized -Wno-maybe-uninitialized)
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${name}_${tier}>)
  endforeach()
  set(${name}_OBJECTS "${objects}" PARENT_SCOPE)
endfunction()
