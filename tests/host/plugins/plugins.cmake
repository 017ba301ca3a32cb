# The host's test plug-ins: small objects that show what the host delivers. Included by the
# host tests and by the Windows cross build, whose run under Wine loads them too.
function(host_test_plugin target patchname)
  flock_add_plugin(${target} ${patchname} SOURCES ${ARGN} LINK flock_plugin_common)
endfunction()

set(probe_dir ${CMAKE_CURRENT_LIST_DIR})
host_test_plugin(probe_typed probe ${probe_dir}/probe.cpp)
target_compile_definitions(probe_typed PRIVATE PROBE_CTOR=1)
host_test_plugin(probe_gimme probe.gimme ${probe_dir}/probe.cpp)
target_compile_definitions(probe_gimme PRIVATE PROBE_CTOR=2)
host_test_plugin(probe_plain probe.plain ${probe_dir}/probe.cpp)
target_compile_definitions(probe_plain PRIVATE PROBE_CTOR=0)
host_test_plugin(probe_noclass probe.noclass ${probe_dir}/noclass.cpp)
host_test_plugin(probe_nomain probe.nomain ${probe_dir}/nomain.cpp)
host_test_plugin(jit_probe jit.probe ${probe_dir}/jit_probe.cpp)
host_test_plugin(jit_probepass jit.probepass ${probe_dir}/jit_probepass.cpp)
host_test_plugin(probe_parallel probe.parallel ${probe_dir}/parallel.cpp)
set(HOST_TEST_PLUGINS probe_typed probe_gimme probe_plain probe_noclass probe_nomain jit_probe
                      jit_probepass probe_parallel)
