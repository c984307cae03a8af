# Installation and the find_package(TavHostRuntime) config are assembled here.
