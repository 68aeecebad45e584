# MQTT command -> byte at the card through the bridge, beside the broker's
# own delivery: ./build/bench/bridge/bench_bridge_mqtt [samples]
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
add_executable(bench_bridge_mqtt ${CMAKE_CURRENT_LIST_DIR}/MqttBench.cpp)
target_link_libraries(bench_bridge_mqtt PRIVATE relais_mqtt_peers PkgConfig::MOSQUITTO util)
target_compile_definitions(bench_bridge_mqtt PRIVATE RELAIS_BRIDGE="$<TARGET_FILE:rs232-relais-bridge>")
add_dependencies(bench_bridge_mqtt rs232-relais-bridge)

# Many hosts on one broker: ./build/bench/bridge/bench_bridge_mqtt_hosts [hosts=10,100] [commands]
add_executable(bench_bridge_mqtt_hosts ${CMAKE_CURRENT_LIST_DIR}/MqttHostsBench.cpp)
target_link_libraries(bench_bridge_mqtt_hosts PRIVATE relais_mqtt_peers PkgConfig::MOSQUITTO util Threads::Threads)
target_compile_definitions(bench_bridge_mqtt_hosts PRIVATE RELAIS_BRIDGE="$<TARGET_FILE:rs232-relais-bridge>")
add_dependencies(bench_bridge_mqtt_hosts rs232-relais-bridge)
