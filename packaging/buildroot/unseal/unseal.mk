################################################################################
#
# unseal
#
################################################################################

# UNTESTED: an example of what a Buildroot package needs, never run in a
# Buildroot tree; its layout was checked by hand against the rules of
# Buildroot's utils/check-package, which Debian does not package. What it
# relies on in unseal's CMake is tested by unseal's own suite: a tree built
# with -DUNSEAL_HOST_TOOLS_ONLY=ON installs bin/unseal-keytables and bin/seal;
# a cross build given their folder through -DUNSEAL_HOST_TOOLS_DIR installs
# sbin/unseal and its page alone (the figures' program only by its component,
# which this package does not ask for); and the licence file's hash in
# unseal.hash is that of the file in the tree.
#
# Copy this directory to package/unseal of a Buildroot tree, source its
# Config.in from package/Config.in, and point UNSEAL_SITE at unseal's source
# tree. To fetch a release tarball instead, set UNSEAL_SITE to the folder it
# is published in, drop UNSEAL_SITE_METHOD, and add the tarball's sha256 to
# unseal.hash: Buildroot refuses a download it has no hash for.
UNSEAL_VERSION = 1.0
UNSEAL_SITE = /path/to/unseal
UNSEAL_SITE_METHOD = local
# No licence granted yet: all rights reserved, so legal-info keeps no source.
UNSEAL_LICENSE = PROPRIETARY
UNSEAL_LICENSE_FILES = debian/copyright
UNSEAL_REDISTRIBUTE = NO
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
