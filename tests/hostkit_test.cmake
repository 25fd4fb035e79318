# HostKitChild.* runs only as the child process that
# HostKitTest.SettingsFromTheEnvironmentApplyAtLoad starts with its own environment.
strand_wine_test(hostkit_test hostkit_test --gtest_filter=-HostKitChild.*)
