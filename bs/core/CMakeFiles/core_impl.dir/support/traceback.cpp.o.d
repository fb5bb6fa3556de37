core/CMakeFiles/core_impl.dir/support/traceback.cpp.o: \
 /work/main/core/support/traceback.cpp /usr/include/stdc-predef.h \
 /work/main/core/support/traceback.h /work/main/core/state.h \
 /work/main/core/support/python.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/Python.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/patchlevel.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyconfig.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pymacconfig.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/limits.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/syslimits.h \
 /usr/include/limits.h \
 /usr/include/x86_64-linux-gnu/bits/libc-header-start.h \
 /usr/include/features.h /usr/include/features-time64.h \
 /usr/include/x86_64-linux-gnu/bits/wordsize.h \
 /usr/include/x86_64-linux-gnu/bits/timesize.h \
 /usr/include/x86_64-linux-gnu/sys/cdefs.h \
 /usr/include/x86_64-linux-gnu/bits/long-double.h \
 /usr/include/x86_64-linux-gnu/gnu/stubs.h \
 /usr/include/x86_64-linux-gnu/gnu/stubs-64.h \
 /usr/include/x86_64-linux-gnu/bits/posix1_lim.h \
 /usr/include/x86_64-linux-gnu/bits/local_lim.h \
 /usr/include/linux/limits.h \
 /usr/include/x86_64-linux-gnu/bits/pthread_stack_min-dynamic.h \
 /usr/include/x86_64-linux-gnu/bits/posix2_lim.h \
 /usr/include/x86_64-linux-gnu/bits/xopen_lim.h \
 /usr/include/x86_64-linux-gnu/bits/uio_lim.h /usr/include/stdio.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stdarg.h \
 /usr/include/x86_64-linux-gnu/bits/types.h \
 /usr/include/x86_64-linux-gnu/bits/typesizes.h \
 /usr/include/x86_64-linux-gnu/bits/time64.h \
 /usr/include/x86_64-linux-gnu/bits/types/__fpos_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/__mbstate_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/__fpos64_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/__FILE.h \
 /usr/include/x86_64-linux-gnu/bits/types/FILE.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_FILE.h \
 /usr/include/x86_64-linux-gnu/bits/types/cookie_io_functions_t.h \
 /usr/include/x86_64-linux-gnu/bits/stdio_lim.h \
 /usr/include/x86_64-linux-gnu/bits/floatn.h \
 /usr/include/x86_64-linux-gnu/bits/floatn-common.h /usr/include/string.h \
 /usr/include/x86_64-linux-gnu/bits/types/locale_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/__locale_t.h \
 /usr/include/strings.h /usr/include/errno.h \
 /usr/include/x86_64-linux-gnu/bits/errno.h /usr/include/linux/errno.h \
 /usr/include/x86_64-linux-gnu/asm/errno.h \
 /usr/include/asm-generic/errno.h /usr/include/asm-generic/errno-base.h \
 /usr/include/x86_64-linux-gnu/bits/types/error_t.h \
 /usr/include/c++/12/stdlib.h /usr/include/c++/12/cstdlib \
 /usr/include/x86_64-linux-gnu/c++/12/bits/c++config.h \
 /usr/include/x86_64-linux-gnu/c++/12/bits/os_defines.h \
 /usr/include/x86_64-linux-gnu/c++/12/bits/cpu_defines.h \
 /usr/include/c++/12/pstl/pstl_config.h /usr/include/stdlib.h \
 /usr/include/x86_64-linux-gnu/bits/waitflags.h \
 /usr/include/x86_64-linux-gnu/bits/waitstatus.h \
 /usr/include/x86_64-linux-gnu/sys/types.h \
 /usr/include/x86_64-linux-gnu/bits/types/clock_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/clockid_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/time_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/timer_t.h \
 /usr/include/x86_64-linux-gnu/bits/stdint-intn.h /usr/include/endian.h \
 /usr/include/x86_64-linux-gnu/bits/endian.h \
 /usr/include/x86_64-linux-gnu/bits/endianness.h \
 /usr/include/x86_64-linux-gnu/bits/byteswap.h \
 /usr/include/x86_64-linux-gnu/bits/uintn-identity.h \
 /usr/include/x86_64-linux-gnu/sys/select.h \
 /usr/include/x86_64-linux-gnu/bits/select.h \
 /usr/include/x86_64-linux-gnu/bits/types/sigset_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/__sigset_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_timeval.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_timespec.h \
 /usr/include/x86_64-linux-gnu/bits/pthreadtypes.h \
 /usr/include/x86_64-linux-gnu/bits/thread-shared-types.h \
 /usr/include/x86_64-linux-gnu/bits/pthreadtypes-arch.h \
 /usr/include/x86_64-linux-gnu/bits/atomic_wide_counter.h \
 /usr/include/x86_64-linux-gnu/bits/struct_mutex.h \
 /usr/include/x86_64-linux-gnu/bits/struct_rwlock.h /usr/include/alloca.h \
 /usr/include/x86_64-linux-gnu/bits/stdlib-float.h \
 /usr/include/c++/12/bits/std_abs.h /usr/include/unistd.h \
 /usr/include/x86_64-linux-gnu/bits/posix_opt.h \
 /usr/include/x86_64-linux-gnu/bits/environments.h \
 /usr/include/x86_64-linux-gnu/bits/confname.h \
 /usr/include/x86_64-linux-gnu/bits/getopt_posix.h \
 /usr/include/x86_64-linux-gnu/bits/getopt_core.h \
 /usr/include/x86_64-linux-gnu/bits/unistd_ext.h \
 /usr/include/linux/close_range.h /usr/include/crypt.h \
 /usr/include/assert.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyport.h \
 /usr/include/inttypes.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stdint.h /usr/include/stdint.h \
 /usr/include/x86_64-linux-gnu/bits/wchar.h \
 /usr/include/x86_64-linux-gnu/bits/stdint-uintn.h \
 /usr/include/c++/12/math.h /usr/include/c++/12/cmath \
 /usr/include/c++/12/bits/cpp_type_traits.h \
 /usr/include/c++/12/ext/type_traits.h /usr/include/math.h \
 /usr/include/x86_64-linux-gnu/bits/math-vector.h \
 /usr/include/x86_64-linux-gnu/bits/libm-simd-decl-stubs.h \
 /usr/include/x86_64-linux-gnu/bits/flt-eval-method.h \
 /usr/include/x86_64-linux-gnu/bits/fp-logb.h \
 /usr/include/x86_64-linux-gnu/bits/fp-fast.h \
 /usr/include/x86_64-linux-gnu/bits/mathcalls-helper-functions.h \
 /usr/include/x86_64-linux-gnu/bits/mathcalls.h \
 /usr/include/x86_64-linux-gnu/bits/mathcalls-narrow.h \
 /usr/include/x86_64-linux-gnu/bits/iscanonical.h \
 /usr/include/c++/12/bits/specfun.h \
 /usr/include/c++/12/bits/stl_algobase.h \
 /usr/include/c++/12/bits/functexcept.h \
 /usr/include/c++/12/bits/exception_defines.h \
 /usr/include/c++/12/ext/numeric_traits.h \
 /usr/include/c++/12/bits/stl_pair.h /usr/include/c++/12/type_traits \
 /usr/include/c++/12/bits/move.h /usr/include/c++/12/bits/utility.h \
 /usr/include/c++/12/bits/stl_iterator_base_types.h \
 /usr/include/c++/12/bits/stl_iterator_base_funcs.h \
 /usr/include/c++/12/bits/concept_check.h \
 /usr/include/c++/12/debug/assertions.h \
 /usr/include/c++/12/bits/stl_iterator.h \
 /usr/include/c++/12/bits/ptr_traits.h /usr/include/c++/12/debug/debug.h \
 /usr/include/c++/12/bits/predefined_ops.h /usr/include/c++/12/limits \
 /usr/include/c++/12/tr1/gamma.tcc \
 /usr/include/c++/12/tr1/special_function_util.h \
 /usr/include/c++/12/tr1/bessel_function.tcc \
 /usr/include/c++/12/tr1/beta_function.tcc \
 /usr/include/c++/12/tr1/ell_integral.tcc \
 /usr/include/c++/12/tr1/exp_integral.tcc \
 /usr/include/c++/12/tr1/hypergeometric.tcc \
 /usr/include/c++/12/tr1/legendre_function.tcc \
 /usr/include/c++/12/tr1/modified_bessel_func.tcc \
 /usr/include/c++/12/tr1/poly_hermite.tcc \
 /usr/include/c++/12/tr1/poly_laguerre.tcc \
 /usr/include/c++/12/tr1/riemann_zeta.tcc \
 /usr/include/x86_64-linux-gnu/sys/time.h /usr/include/time.h \
 /usr/include/x86_64-linux-gnu/bits/time.h \
 /usr/include/x86_64-linux-gnu/bits/timex.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_tm.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_itimerspec.h \
 /usr/include/x86_64-linux-gnu/sys/stat.h \
 /usr/include/x86_64-linux-gnu/bits/stat.h \
 /usr/include/x86_64-linux-gnu/bits/struct_stat.h \
 /usr/include/x86_64-linux-gnu/bits/statx.h /usr/include/linux/stat.h \
 /usr/include/linux/types.h /usr/include/x86_64-linux-gnu/asm/types.h \
 /usr/include/asm-generic/types.h /usr/include/asm-generic/int-ll64.h \
 /usr/include/x86_64-linux-gnu/asm/bitsperlong.h \
 /usr/include/asm-generic/bitsperlong.h /usr/include/linux/posix_types.h \
 /usr/include/linux/stddef.h \
 /usr/include/x86_64-linux-gnu/asm/posix_types.h \
 /usr/include/x86_64-linux-gnu/asm/posix_types_64.h \
 /usr/include/asm-generic/posix_types.h \
 /usr/include/x86_64-linux-gnu/bits/statx-generic.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_statx_timestamp.h \
 /usr/include/x86_64-linux-gnu/bits/types/struct_statx.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pymath.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pymem.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/object.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/objimpl.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pydebug.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/unicodeobject.h \
 /usr/include/ctype.h /usr/include/wchar.h \
 /usr/include/x86_64-linux-gnu/bits/types/wint_t.h \
 /usr/include/x86_64-linux-gnu/bits/types/mbstate_t.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/intobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/boolobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/longobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/floatobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/complexobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/rangeobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/stringobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/memoryobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/bufferobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/bytesobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/bytearrayobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/tupleobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/listobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/dictobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/enumobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/setobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/methodobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/moduleobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/funcobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/classobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/fileobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/cobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pycapsule.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/traceback.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/sliceobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/cellobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/iterobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/genobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/descrobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/warnings.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/weakrefobject.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/codecs.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyerrors.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pystate.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyarena.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/modsupport.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pythonrun.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/ceval.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/sysmodule.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/intrcheck.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/import.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/abstract.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/compile.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/code.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/eval.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyctype.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pystrtod.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pystrcmp.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/dtoa.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/pyfpe.h \
 /root/.pyenv/versions/2.7.18/include/python2.7/frameobject.h \
 /work/main/core/support/operations.h /work/main/core/support/failure.h \
 /work/main/core/support/ref.h /usr/include/c++/12/cstring \
 /usr/include/c++/12/initializer_list
