# Every target links tarnwick_flags; nothing sets flags directory-wide.
add_library(tarnwick_flags INTERFACE)
target_compile_options(tarnwick_flags INTERFACE
    -Wall -Wextra -Wshadow -Wformat=2 -Wcast-align
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>
    -fstack-protector-strong)
target_compile_definitions(tarnwick_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(tarnwick_flags INTERFACE -Wl,-z,relro,-z,now)
if(TARNWICK_WERROR)
    target_compile_options(tarnwick_flags INTERFACE -Werror)
endif()
