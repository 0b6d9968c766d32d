################################################################################
#
# unseal
#
# UNTESTED PAPER: an example of what a Buildroot package needs, never run in a
# Buildroot tree. What it relies on in unseal's CMake is tested by
# scripts/run-cross-tests.sh: a tree built with -DUNSEAL_HOST_TOOLS_ONLY=ON
# installs bin/unseal-keytables and bin/seal, and a cross build given their
# directory through -DUNSEAL_HOST_TOOLS_DIR installs only sbin/unseal.
#
################################################################################

# Copy this directory to package/unseal of a Buildroot tree, source its Config.in
# from package/Config.in, and point UNSEAL_SITE at unseal's source tree.
UNSEAL_VERSION = 1.0
UNSEAL_SITE = /path/to/unseal
UNSEAL_SITE_METHOD = local
UNSEAL_DEPENDENCIES = host-unseal openssl
HOST_UNSEAL_DEPENDENCIES = host-openssl

# The host package builds only the host tools: unseal-keytables turns the
# tables into a source file at build time, in the target package's build.
HOST_UNSEAL_CONF_OPTS = -DUNSEAL_HOST_TOOLS_ONLY=ON -DBUILD_TESTING=OFF
UNSEAL_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DUNSEAL_HOST_TOOLS_DIR=$(HOST_DIR)/bin

ifneq ($(call qstrip,$(BR2_PACKAGE_UNSEAL_KEY_TABLES)),)
UNSEAL_CONF_OPTS += -DUNSEAL_KEY_TABLES=$(call qstrip,$(BR2_PACKAGE_UNSEAL_KEY_TABLES))
endif

ifeq ($(BR2_STATIC_LIBS),y)
UNSEAL_CONF_OPTS += -DUNSEAL_STATIC=ON
endif

$(eval $(cmake-package))
$(eval $(host-cmake-package))
