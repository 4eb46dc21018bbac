#!/bin/sh
# Draws the UI's own artwork under public/: backgrounds, application icon and logos, icons, favicon
# and the ringtone. The results are committed; the build never runs this. Replace any file with real
# artwork at will, keeping its path, size and format (scripts/test/assets.test.mjs checks them).
#
#   scripts/make-placeholder-assets.sh            # everything
#   scripts/make-placeholder-assets.sh images     # only the pictures and the SVG drawings
#   scripts/make-placeholder-assets.sh sound      # only the ringtone
#
# Needs ImageMagick 6 (`convert`, Debian package imagemagick), LAME (Debian package lame) and Node.js.
# Every random choice but the plasma clouds' (ImageMagick's own, seeded) comes from a Park-Miller
# generator written out below, so any awk draws the same shapes; the JPEG/PNG bytes may still differ
# between ImageMagick versions. Two runs on one machine give the same bytes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
public=$here/../public
assets=$public/assets
what=${1:-all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$assets/icons" "$assets/audio"

# Backgrounds are embedded in the binary and drawn blurred (5 px by default), so they are smooth and
# stored at 1920x1080: a few tens of KB each, and a quarter of the decoded memory of a 4K picture.
W=1920
H=1080
# Shapes are drawn at half size and scaled up, which softens them like an out-of-focus photograph.
w=960
h=540
JPEG_OPTIONS="-quality 82 -sampling-factor 4:2:0 -interlace JPEG -strip"

RNG='function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function seed_rng(s) { state = s % 2147483646 + 1; rnd(); rnd(); rnd() }'

# One ridge line as a closed polygon: y = base + amp * (three sines), filled down to the bottom.
ridge() { # seed base amp
  awk -v seed="$1" -v base="$2" -v amp="$3" -v w="$w" -v h="$h" "$RNG"'
  BEGIN {
    seed_rng(seed); pi = 3.14159265358979
    f1 = 1 + rnd() * 2; p1 = rnd() * 2 * pi
    f2 = 3 + rnd() * 4; p2 = rnd() * 2 * pi
    f3 = 9 + rnd() * 8; p3 = rnd() * 2 * pi
    out = "polygon"
    for (x = 0; x <= w; x += w / 96) {
      t = x / w
      y = base + amp * (0.6 * sin(2 * pi * f1 * t + p1) + 0.3 * sin(2 * pi * f2 * t + p2) + 0.1 * sin(2 * pi * f3 * t + p3))
      out = out sprintf(" %d,%d", x, y)
    }
    printf "%s %d,%d 0,%d\n", out, w, h, h
  }'
}

# Soft discs: N circles of two colours (r,g,b) with random radius and opacity.
discs() { # seed count rmin rmax rgb1 rgb2 amax [ymax]
  awk -v seed="$1" -v n="$2" -v rmin="$3" -v rmax="$4" -v c1="$5" -v c2="$6" -v amax="$7" -v ymax="${8:-$h}" \
    -v w="$w" "$RNG"'
  BEGIN {
    seed_rng(seed)
    for (i = 0; i < n; i++) {
      x = int(rnd() * w); y = int(rnd() * ymax); r = int(rmin + rnd() * rnd() * (rmax - rmin))
      a = amax / 5 + rnd() * amax * 4 / 5
      printf "fill rgba(%s,%.3f) circle %d,%d %d,%d\n", (rnd() < 0.5 ? c1 : c2), a, x, y, x + r, y
    }
  }'
}

# Mixes two colours: PERCENT of the second into the first.
mix() { # colour1 colour2 percent
  convert xc:"$1" -fill "$2" -colorize "$3%" -alpha off -depth 8 -format '#%[hex:p{0,0}]' info:
}

# Evening or morning hills: a sky gradient, a glow and four ridges from the far colour to the near one.
landscape() { # out seed sky_top sky_bottom glow far near amp
  out=$1 seed=$2 top=$3 bottom=$4 glow=$5 far=$6 near=$7 amp=$8
  sunx=$((w * (seed % 7 + 2) / 10))
  set -- -size ${w}x${h} gradient:"$top"-"$bottom" \
    \( -size ${w}x${h} xc:none -fill "$glow" -draw "circle $sunx,230 $sunx,195" -blur 0x40 \) -composite
  for layer in 0 1 2 3; do
    set -- "$@" \( -size ${w}x${h} xc:none -fill "$(mix "$far" "$near" $((layer * 33)))" \
      -draw "$(ridge $((seed * 10 + layer)) $((250 + layer * 70)) $((amp - layer * amp / 6)))" -blur 0x$((4 - layer)) \) -composite
  done
  convert "$@" -resize ${W}x${H}! $JPEG_OPTIONS "$out"
}

# A smooth field between five coloured points with a few light spots, like a defocused city scene.
field() { # out seed c1 c2 c3 c4 c5
  out=$1 seed=$2 c1=$3 c2=$4 c3=$5 c4=$6 c5=$7
  points=$(awk -v seed="$seed" "$RNG"'BEGIN { seed_rng(seed)
    for (i = 0; i < 5; i++) printf "%d,%d ", 10 + rnd() * 172, 8 + rnd() * 92 }')
  set -- $points
  convert -size 192x108 xc: -sparse-color Shepards "$1 $c1 $2 $c2 $3 $c3 $4 $c4 $5 $c5" \
    -blur 0x8 -resize ${W}x${H}! \
    \( -size ${w}x${h} xc:none -draw "$(discs "$seed" 7 30 110 255,255,255 255,225,190 0.14)" -blur 0x14 -resize ${W}x${H}! \) \
    -composite $JPEG_OPTIONS "$out"
}

# Clouds of gas: a fractal plasma turned grey, smoothed and coloured through a four-stop map (the
# picture keeps the grey type unless told otherwise, and JPEG would store it grey).
nebula() { # out seed c1 c2 c3 c4
  out=$1 seed=$2
  convert xc:"$3" xc:"$4" xc:"$5" xc:"$6" +append -filter Triangle -resize 256x1! "$work/clut.png"
  # The plasma's large shapes run the same way whatever the seed: turn each one differently.
  convert -size 540x540 -seed "$seed" plasma:fractal -virtual-pixel mirror -distort SRT $((seed * 37)) \
    -gravity center -crop 480x270+0+0 +repage -gravity NorthWest -blur 0x10 -colorspace Gray -auto-level -colorspace sRGB \
    "$work/clut.png" -clut \
    \( -size ${w}x${h} xc:none -draw "$(discs "$seed" 90 1 2 255,255,255 220,230,255 0.9)" -resize 480x270! \) -composite \
    -type TrueColor -resize ${W}x${H}! $JPEG_OPTIONS "$out"
}

# Out-of-focus lights on a dark gradient.
bokeh() { # out seed top bottom rgb1 rgb2
  out=$1 seed=$2
  convert -size ${w}x${h} gradient:"$3"-"$4" \
    \( -size ${w}x${h} xc:none -draw "$(discs "$seed" 45 6 75 "$5" "$6" 0.25)" -blur 0x3 \) -composite \
    -resize ${W}x${H}! $JPEG_OPTIONS "$out"
}

# Northern lights: curtains of colour, brightest at their lower edge and fading upwards, over a night
# sky with stars and a dark ridge.
aurora() { # out seed sky_top sky_bottom rgb1 rgb2 ground
  out=$1 seed=$2
  curtains=$(awk -v seed="$seed" -v w="$w" -v c1="$5" -v c2="$6" "$RNG"'
  BEGIN {
    seed_rng(seed); pi = 3.14159265358979
    for (b = 0; b < 3; b++) {
      base = 200 + rnd() * 130; amp = 25 + rnd() * 45; f = 0.7 + rnd() * 1.6; p = rnd() * 2 * pi
      x0 = int(rnd() * w * 0.3) - 40; m = int((w + 80 - rnd() * w * 0.3 - x0) / 16)
      for (i = 0; i <= m; i++) { X[i] = x0 + i * 16; Y[i] = base + amp * sin(2 * pi * f * X[i] / w + p); T[i] = sin(pi * i / m) }
      # nine translucent layers of growing height: the overlap makes the lower edge the brightest
      for (k = 1; k <= 9; k++) {
        out = sprintf("fill rgba(%s,0.07) stroke none path '"'"'M", (b % 2 ? c2 : c1))
        for (i = 0; i <= m; i++) out = out sprintf(" %d,%d", X[i], Y[i] - T[i] * k * (16 + 5 * sin(i / 2.5 + k)))
        for (i = m; i >= 0; i--) out = out sprintf(" %d,%d", X[i], Y[i] + 2)
        print out " Z'"'"'"
      }
    }
  }')
  convert -size ${w}x${h} gradient:"$3"-"$4" \
    \( -size ${w}x${h} xc:none -draw "$(discs "$seed" 140 1 2 255,255,255 255,250,230 0.8 380)" \) -composite \
    \( -size ${w}x${h} xc:none -draw "$curtains" -blur 0x6 \) -composite \
    \( -size ${w}x${h} xc:none -fill "$7" -draw "$(ridge $((seed * 10)) 470 35)" -blur 0x2 \) -composite \
    -resize ${W}x${H}! $JPEG_OPTIONS "$out"
}

# Background 1 (also behind the sign-in, settings and invitation dialogs, under white text): a dark
# low-polygon surface. Flat triangles keep the PNG small.
lowpoly() { # out
  out=$1
  size=1260
  triangles=$(awk -v n=9 -v size=$size "$RNG"'
  function channel(a, b, t) { return int(a + (b - a) * t) }
  BEGIN {
    seed_rng(1260); cell = size / n
    for (j = 0; j <= n; j++) for (i = 0; i <= n; i++) {
      jx = (i > 0 && i < n) ? (rnd() - 0.5) * cell * 0.7 : 0
      jy = (j > 0 && j < n) ? (rnd() - 0.5) * cell * 0.7 : 0
      X[i, j] = int(i * cell + jx); Y[i, j] = int(j * cell + jy)
    }
    for (j = 0; j < n; j++) for (i = 0; i < n; i++) for (half = 0; half < 2; half++) {
      if (half == 0) { ax = X[i, j]; ay = Y[i, j]; bx = X[i + 1, j]; by = Y[i + 1, j]; cx = X[i, j + 1]; cy = Y[i, j + 1] }
      else { ax = X[i + 1, j]; ay = Y[i + 1, j]; bx = X[i + 1, j + 1]; by = Y[i + 1, j + 1]; cx = X[i, j + 1]; cy = Y[i, j + 1] }
      # diagonal gradient from deep blue (top left) to violet (bottom right), each face a little lighter or darker
      t = ((ax + bx + cx) / 3 + (ay + by + cy) / 3) / (2 * size)
      shade = 0.8 + rnd() * 0.4
      r = channel(20, 74, t) * shade; g = channel(40, 38, t) * shade; b = channel(92, 110, t) * shade
      printf "fill rgb(%d,%d,%d) stroke rgb(%d,%d,%d) polygon %d,%d %d,%d %d,%d\n", r, g, b, r, g, b, ax, ay, bx, by, cx, cy
    }
  }')
  convert -size ${size}x${size} xc:'#1e2a55' -strokewidth 1 -draw "$triangles" \
    +dither -colors 256 -define png:compression-level=9 -strip "$out"
}

# The application icon: a blue disc holding a white speech bubble with a keyhole.
icon() { # out size [grey]
  convert -size 500x500 xc:none \
    -fill '#1a73e8' -draw 'circle 250,250 250,14' \
    -fill white -draw 'roundrectangle 120,130 380,330 48,48' \
    -draw 'polygon 170,320 170,400 250,320' \
    -fill '#1a73e8' -draw 'circle 250,205 250,178' \
    -draw 'polygon 236,220 264,220 276,290 224,290' \
    -resize "$2x$2" -depth 8 -strip "$1"
}

# Vector drawings: the application icon, and the two named icons of the UI on a 24-unit grid. The
# icons draw with currentColor so they take the colour of the text around them.
vectors() {
  cat > "$assets/velto_icon.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 500 500" width="500" height="500">
  <circle cx="250" cy="250" r="236" fill="#1a73e8"/>
  <rect x="120" y="130" width="260" height="200" rx="48" fill="#fff"/>
  <path d="M170 320v80l80-80z" fill="#fff"/>
  <circle cx="250" cy="205" r="27" fill="#1a73e8"/>
  <path d="M236 220h28l12 70h-52z" fill="#1a73e8"/>
</svg>
SVG
  # A source-branch glyph for the link to the project's code.
  cat > "$assets/icons/github.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">
  <g fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
    <circle cx="6" cy="5" r="2.25"/>
    <circle cx="6" cy="19" r="2.25"/>
    <circle cx="18" cy="7" r="2.25"/>
    <path d="M6 7.25v9.5M18 9.25c0 4.5-12 3-12 7.5"/>
  </g>
</svg>
SVG
  # Scanner corners around three code blocks.
  cat > "$assets/icons/qrcode-scan.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">
  <path d="M3 8V5a2 2 0 0 1 2-2h3M16 3h3a2 2 0 0 1 2 2v3M21 16v3a2 2 0 0 1-2 2h-3M8 21H5a2 2 0 0 1-2-2v-3" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>
  <path d="M7 7h4v4H7zM13 7h4v4h-4zM7 13h4v4H7zM13 13h2v2h-2zM15 15h2v2h-2z" fill="currentColor"/>
</svg>
SVG
}

images() {
  icon "$assets/velto_icon_color.png" 500
  icon "$assets/velto_logo_color.png" 500

  # Grey logo with transparency: the icon drawn large, reduced to grey levels (PNG grey + alpha).
  convert -size 1024x1024 xc:none \
    -fill '#5f6368' -draw 'circle 512,512 512,28' \
    -fill '#e8eaed' -draw 'roundrectangle 246,266 778,676 98,98' \
    -draw 'polygon 348,655 348,819 512,655' \
    -fill '#5f6368' -draw 'circle 512,420 512,365' \
    -draw 'polygon 483,451 541,451 565,594 459,594' \
    -colorspace Gray -define png:color-type=4 -depth 8 -strip "$assets/velto_logo.png"

  # Logo with its name under the icon; the letters are strokes, so no font is needed.
  icon "$work/icon-small.png" 300
  convert -size 500x500 xc:none "$work/icon-small.png" -geometry +100+20 -composite \
    -fill none -stroke '#1a73e8' -strokewidth 16 -draw "stroke-linecap round stroke-linejoin round
      polyline 112,378 142,456 172,378
      path 'M 206,420 L 266,420 A 30,36 0 1 0 258,446'
      line 296,350 296,456
      path 'M 334,360 L 334,440 A 16,16 0 0 0 350,456 L 358,456'
      line 316,384 356,384
      ellipse 410,420 28,36 0,360" \
    -depth 8 -strip "$assets/velto_logo_text_color.png"

  # favicon.ico is a PNG picture of 28x30 (browsers take the format from the bytes, not the name).
  icon "$work/icon-28.png" 28
  convert "$work/icon-28.png" -background none -gravity center -extent 28x30 -depth 8 -strip "png:$public/favicon.ico"

  lowpoly "$assets/bg.png"

  # The default background (Background 2) keeps its original look: a calm diagonal gradient with two
  # soft light spots, 1280x720.
  convert -size 1280x720 gradient:'#1c3d6e'-'#3f8f8a' \
    \( -size 1280x720 xc:none -fill 'rgba(255,255,255,0.18)' -draw 'circle 933,200 933,467' \
       -fill 'rgba(255,200,120,0.15)' -draw 'circle 300,567 300,800' -blur 0x80 \) \
    -composite $JPEG_OPTIONS "$assets/bg2.jpg"

  landscape "$assets/bg3.jpg" 3 '#12243f' '#e8a36b' 'rgba(255,236,200,0.9)' '#6b5a7a' '#1d1a2b' 70
  field "$assets/bg4.jpg" 4 '#0b1d3a' '#6a2c70' '#f08a5d' '#b83b5e' '#1f4068'
  nebula "$assets/bg5.jpg" 5 '#03050f' '#1b2a5c' '#5b3e8f' '#e07a9a'
  bokeh "$assets/bg6.jpg" 6 '#0a0f1f' '#241a3a' 255,200,120 120,180,255
  aurora "$assets/bg7.jpg" 7 '#020611' '#0d2236' 80,255,170 60,200,255 '#03070c'
  landscape "$assets/bg8.jpg" 8 '#7fb3d5' '#fdebd0' 'rgba(255,255,240,0.9)' '#85a3b8' '#2e4053' 60
  field "$assets/bg9.jpg" 9 '#0f2027' '#203a43' '#2c5364' '#4ca1af' '#c4e0e5'
  nebula "$assets/bg10.jpg" 10 '#000000' '#0b3d3a' '#1f8a70' '#bef202'
  bokeh "$assets/bg11.jpg" 11 '#1a0b0b' '#3b1f14' 255,170,80 255,90,60
  aurora "$assets/bg12.jpg" 12 '#05010f' '#1b0f2e' 200,90,255 80,255,200 '#07040c'
  landscape "$assets/bg13.jpg" 13 '#2c1e4a' '#ff9a8b' 'rgba(255,220,200,0.8)' '#a4508b' '#2a0845' 50
  field "$assets/bg14.jpg" 14 '#355c7d' '#6c5b7b' '#c06c84' '#f67280' '#f8b195'
  nebula "$assets/bg15.jpg" 15 '#06020a' '#3a0ca3' '#7209b7' '#f72585'
  bokeh "$assets/bg16.jpg" 16 '#001219' '#005f73' 148,210,189 233,216,166
  landscape "$assets/bg17.jpg" 17 '#0b132b' '#3a506b' 'rgba(220,235,255,0.7)' '#5bc0be' '#0b132b' 80
  field "$assets/bg18.jpg" 18 '#1d2b64' '#f8cdda' '#5d4157' '#a8caba' '#283c86'
  nebula "$assets/bg19.jpg" 19 '#0a0300' '#5c1a00' '#d9480f' '#ffd43b'
  aurora "$assets/bg20.jpg" 20 '#000814' '#001d3d' 120,255,120 255,120,200 '#000510'
  bokeh "$assets/bg21.jpg" 21 '#2b2d42' '#8d99ae' 237,242,244 239,35,60
  landscape "$assets/bg22.jpg" 22 '#f6d365' '#fda085' 'rgba(255,255,255,0.8)' '#d1913c' '#5a3f37' 40
  field "$assets/bg23.jpg" 23 '#134e5e' '#71b280' '#e1eec3' '#f05053' '#2b5876'
  nebula "$assets/bg24.jpg" 24 '#00010a' '#023e8a' '#00b4d8' '#caf0f8'
  landscape "$assets/bg25.jpg" 25 '#1e3c72' '#2a5298' 'rgba(200,220,255,0.6)' '#4b79a1' '#0f2027' 90
  bokeh "$assets/bg26.jpg" 26 '#0f0c29' '#302b63' 255,105,180 0,255,255
  field "$assets/bg27.jpg" 27 '#ee9ca7' '#ffdde1' '#8e9eab' '#eef2f3' '#c9d6ff'
  aurora "$assets/bg28.jpg" 28 '#01040a' '#10253b' 255,200,80 80,255,160 '#020509'
  nebula "$assets/bg29.jpg" 29 '#050505' '#2d3436' '#636e72' '#dfe6e9'
  landscape "$assets/bg30.jpg" 30 '#000428' '#004e92' 'rgba(255,255,255,0.5)' '#1c4f7c' '#00132b' 65
  field "$assets/bg31.jpg" 31 '#3e5151' '#decba4' '#6b4226' '#a17c5a' '#2c3e50'
  bokeh "$assets/bg32.jpg" 32 '#141e30' '#243b55' 255,215,0 173,216,230
}

# Incoming-call ringtone: two rings of a soft two-note chime, then a pause, so it loops naturally.
# MP3, 128 kbit/s constant, 44.1 kHz, plain stereo.
sound() {
  node - "$work/ring.wav" <<'EOF'
const { writeFileSync } = require('node:fs');
const rate = 44100;
const seconds = 3.2;
const frames = Math.round(rate * seconds);
const data = Buffer.alloc(frames * 4);
// [start s, frequency Hz, pan -1..1]: E6 then C6, twice.
const notes = [
  [0.0, 1318.51, -0.25], [0.18, 1046.5, 0.25],
  [0.55, 1318.51, -0.25], [0.73, 1046.5, 0.25],
];
for (let i = 0; i < frames; i++) {
  const t = i / rate;
  let left = 0;
  let right = 0;
  for (const [start, f, pan] of notes) {
    const d = t - start;
    if (d < 0 || d > 1.6) continue;
    // 5 ms attack, exponential decay; two harmonics give a bell-like tone.
    const envelope = Math.min(1, d / 0.005) * Math.exp(-d * 4.5);
    const s = envelope * (Math.sin(2 * Math.PI * f * d) + 0.35 * Math.sin(2 * Math.PI * 2 * f * d) + 0.12 * Math.sin(2 * Math.PI * 3.01 * f * d));
    left += s * (1 - pan) / 2;
    right += s * (1 + pan) / 2;
  }
  // Fade the last 50 ms to silence so the loop never clicks.
  const tail = Math.min(1, (seconds - t) / 0.05);
  data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, left * 0.8 * tail)) * 32767), i * 4);
  data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, right * 0.8 * tail)) * 32767), i * 4 + 2);
}
const header = Buffer.alloc(44);
header.write('RIFF', 0);
header.writeUInt32LE(36 + data.length, 4);
header.write('WAVEfmt ', 8);
header.writeUInt32LE(16, 16);
header.writeUInt16LE(1, 20);
header.writeUInt16LE(2, 22);
header.writeUInt32LE(rate, 24);
header.writeUInt32LE(rate * 4, 28);
header.writeUInt16LE(4, 32);
header.writeUInt16LE(16, 34);
header.write('data', 36);
header.writeUInt32LE(data.length, 40);
writeFileSync(process.argv[2], Buffer.concat([header, data]));
EOF
  lame --quiet --cbr -b 128 --resample 44.1 -m s -q 2 --noreplaygain "$work/ring.wav" "$assets/audio/incoming_call.mp3"
}

case $what in
  all) vectors; images; sound ;;
  images) vectors; images ;;
  sound) sound ;;
  *) echo "usage: $0 [all|images|sound]" >&2; exit 2 ;;
esac
