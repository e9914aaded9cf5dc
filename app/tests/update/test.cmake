# The self-update: pure tables, and the installer end to end in a temporary
# folder with the tool stand-ins and a bundle made from this build; the
# release the local server offers.
target_link_libraries(${TEST_TARGET} PRIVATE kor-release-maker kor-local-offer)
add_dependencies(${TEST_TARGET} korvale kor-plutil kor-codesign kor-open)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
