# Build-time configuration. Every part of the client that needs one of these takes it from here.

set(KELMO_SERVICE_HOST "app.kelmo.chat" CACHE STRING
    "Host of the service's web application; the service origin is https:// + host")

# Domains whose hosts and subdomains load inside the window, in the order of their roles:
# the service's parent domain, a music streaming service, a game platform, a code hosting site,
# a live video streaming site, a game launcher, a game publisher, a forum site, a game store's
# community site, the same store's main site, a search and sign-in provider, a device maker's
# sign-in site.
set(KELMO_ALLOWED_DOMAINS
    "kelmo.chat;spotify.com;roblox.com;github.com;twitch.tv;epicgames.com;riotgames.com;reddit.com;steamcommunity.com;steampowered.com;google.com;apple.com"
    CACHE STRING "Allowed domains, ';'-separated, in role order")

set(KELMO_IDENTIFIER "chat.kelmo.kelmo" CACHE STRING "Reverse-domain application identifier")

# Public half of the release signing key: Base64 of the minisign public-key file (its comment
# line and key line). The secret half stays with whoever signs releases, never in this repository.
# Tests build with a throw-away key pair of their own.
set(KELMO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUY5MjM0QzhFODE2N0UxNQpSV1FWZmhib3lEU1NYeUQ0aDdoVmF4ZDRKNVRlY1VPemxQN2xSbHo3V0RINGczUmVCOVpWV1Vwdwo="
    CACHE STRING "Base64 of the minisign public-key file that verifies update packages")

set(KELMO_SERVICE_ORIGIN "https://${KELMO_SERVICE_HOST}")
