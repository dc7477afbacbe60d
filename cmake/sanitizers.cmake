if(TARNWICK_SANITIZERS)
    target_compile_options(tarnwick_flags INTERFACE -fsanitize=${TARNWICK_SANITIZERS} -fno-omit-frame-pointer)
    target_link_options(tarnwick_flags INTERFACE -fsanitize=${TARNWICK_SANITIZERS})
endif()
