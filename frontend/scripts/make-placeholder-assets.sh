#!/bin/sh
# Draws the placeholder images under public/assets with ImageMagick (Debian package imagemagick).
# The results are committed; the build never runs this. Replace the files with real artwork at will,
# keeping the paths, sizes and formats.
set -eu
cd "$(dirname "$0")/../public/assets"

# Application icon: a blue disc holding a white speech bubble with a keyhole.
icon() {
  convert -size 500x500 xc:none \
    -fill '#1a73e8' -draw 'circle 250,250 250,14' \
    -fill white -draw 'roundrectangle 120,130 380,330 48,48' \
    -draw 'polygon 170,320 170,400 250,320' \
    -fill '#1a73e8' -draw 'circle 250,205 250,178' \
    -draw 'polygon 236,220 264,220 276,290 224,290' \
    -depth 8 -strip "$1"
}
icon velto_icon_color.png
icon velto_logo_color.png

# Default background: a calm diagonal gradient with two soft light spots. 1280x720 covers the
# largest window once blurred, and its decoded bitmap is a quarter of a 4K one's.
convert -size 1280x720 gradient:'#1c3d6e'-'#3f8f8a' \
  \( -size 1280x720 xc:none -fill 'rgba(255,255,255,0.18)' -draw 'circle 933,200 933,467' \
     -fill 'rgba(255,200,120,0.15)' -draw 'circle 300,567 300,800' -blur 0x80 \) \
  -composite -quality 82 -sampling-factor 4:2:0 -interlace JPEG -strip bg2.jpg
