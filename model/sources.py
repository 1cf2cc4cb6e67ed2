"""Where the real recordings of the training data come from.

Each rule names a Debian package, a regular expression over the paths of the
files it ships, the class the matching files belong to, and how recordings
are grouped for the held-out split (files of one group never appear on both
sides). Only what these rules select is used; the manifest written by
prepare_data.py lists every selected file with its licence.
"""

CLASSES = ["background", "alarm", "siren", "glass_breaking", "bang", "dog_bark",
           "scream_shout", "speech"]

# Every class the recordings are sorted into. Features are built once over
# all of them; a model variant picks eight (background first) and leaves the
# event windows of the others out of its training and figures.
ALL_CLASSES = CLASSES + ["baby_cry"]

# The bundled models: the street model (share/zq_audio.bin) and the home
# model (share/home/zq_audio.bin), where a baby crying takes the siren's place.
VARIANTS = {
    "street": CLASSES,
    "home": ["background", "alarm", "baby_cry", "glass_breaking", "bang", "dog_bark",
             "scream_shout", "speech"],
}

# Packages fetched with `apt-get download` (Debian 12, main).
PACKAGES = [
    "brainparty-data", "btanks-data", "enigma-data", "etw-data", "freedink-data",
    "hannah-data", "ktuberling-data", "lmms-common", "mate-media-common",
    "micropolis-data", "minetest-data", "netpanzer-data", "powermanga-data",
    "qabcs-data", "scorched3d-data", "sdl-ball-data", "trophy-data", "tuxmath-data",
    "tuxpaint-stamps-default", "warmux-data", "wordwarvi-sound",
    "alienblaster-data", "ceferino-data", "cube2-data", "endless-sky-data",
    "evolution-common", "flare-game", "freedroidrpg-data", "hedgewars-data",
    "megaglest-data", "osmo", "pychess", "qgo", "searchandrescue-data",
    "starfighter-data", "supertux-data", "tuxtype-data", "wesnoth-1.16-data",
    "xemacs21-basesupport", "scratch",
]

# Speech rules cap the number of files per language so that no language (one
# speaker, mostly) dominates; the group of a speech file is its language.
SPEECH_FILES_PER_GROUP = 80

# (package, path regex, class, grouping); grouping "file" makes every file
# its own group, "lang:<regex with one group>" groups by the captured text.
RULES = [
    # 1 alarm: real beepers and klaxons (most alarm data is synthetic).
    ("tuxmath-data", r"/alarm\.wav$", 1, "file"),
    ("wordwarvi-sound", r"/missile_alarm(_2)?\.ogg$", 1, "file"),
    ("btanks-data", r"/klaxon\.ogg$", 1, "file"),
    ("warmux-data", r"/mine_beep\.ogg$", 1, "file"),
    # Rising "whoop" klaxons repeated three and two times.
    ("alienblaster-data", r"/sound/alarm\.wav$", 1, "file"),
    ("endless-sky-data", r"/sounds/alarm\.wav$", 1, "file"),
    ("tuxtype-data", r"/sounds/alarm\.wav$", 1, "file"),
    # Alarm-clock chirps (6 s), a triple beeper and a warbling reminder tone.
    ("pychess", r"/sounds/alarm\.ogg$", 1, "file"),
    ("osmo", r"/sounds/osmo/alarm\.wav$", 1, "file"),
    ("evolution-common", r"/sounds/default_alarm\.wav$", 1, "file"),
    # A buzzer and a ringing alarm bell.
    ("qgo", r"/sounds/buzzer\.wav$", 1, "file"),
    ("ceferino-data", r"/sounds/alarma\.wav$", 1, "file"),
    # 2 siren
    ("micropolis-data", r"/(siren|police)\.wav$", 2, "file"),
    ("scorched3d-data", r"/(policecar|firetruck)\.wav$", 2, "file"),
    # 3 glass breaking
    ("brainparty-data", r"/glass_break\.wav$", 3, "file"),
    ("minetest-data", r"/default_break_glass\.\d\.ogg$", 3, "file"),
    ("sdl-ball-data", r"/default/snd/glass-brick-break\.ogg$", 3, "file"),
    ("enigma-data", r"/shatter\.wav$", 3, "file"),
    # A pane hit and shattering in several impacts; a crystal shattering.
    ("freedroidrpg-data", r"/sound/effects/Glass_Break\.ogg$", 3, "file"),
    ("supertux-data", r"/sounds/crystallo-shatter\.ogg$", 3, "file"),
    # 4 bang: explosions, gunshots, door slams
    ("powermanga-data", r"/sound_(big|medium|small)_explosion_\d\.wav$", 4, "file"),
    ("enigma-data", r"/explosion\d\.wav$", 4, "file"),
    ("netpanzer-data", r"/expl_\d\.wav$", 4, "file"),
    ("warmux-data", r"/weapons/(explosion\d|dynamite_exp|shotgun|m16|gun)\.ogg$", 4, "file"),
    ("btanks-data", r"/(building-explosion\d|vehicle-explosion2?|explosion|nuke-explosion|cannon\d|shot)\.ogg$", 4, "file"),
    ("tuxmath-data", r"/explosion\.wav$", 4, "file"),
    ("brainparty-data", r"/(explosion|soft_boom|gun1|gun2)\.wav$", 4, "file"),
    ("wordwarvi-sound", r"/(big_explosion|bombexplosion|missile_explosion|synthetic_gunshot_2|toyota_celica_cardoor_sample)\.ogg$", 4, "file"),
    ("minetest-data", r"/(tnt_explode|doors_door_close|doors_steel_door_close|xpanes_steel_bar_door_close)\.ogg$", 4, "file"),
    ("micropolis-data", r"/explosion-(high|hi|low)\.wav$", 4, "file"),
    ("scorched3d-data", r"/(shotgun|exp|xlarge|large)\.wav$", 4, "file"),
    ("etw-data", r"/(shot|shoot|cannon)\.wav$", 4, "file"),
    # Pistol, rifle, shotgun and minigun shots, a door slam, explosions.
    ("cube2-data", r"/sounds/q009/(pistol|rifle|shotgun|minigun)\d?\.ogg$", 4, "file"),
    ("cube2-data", r"/sounds/(olpc/MichaelBierylo/sfx_DoorSlam\.wav|q009/explosion\.ogg|sfx/explode\.ogg)$", 4, "file"),
    ("wesnoth-1.16-data", r"/core/sounds/gunshot\.wav$", 4, "file"),
    ("hedgewars-data", r"/Data/Sounds/(explosion|shotgunfire)\.ogg$", 4, "file"),
    ("searchandrescue-data", r"/sounds/door_close\.wav$", 4, "file"),
    ("supertux-data", r"/sounds/(firecracker\.ogg|fireworks\.wav|explosion\.wav)$", 4, "file"),
    ("endless-sky-data", r"/sounds/(final )?explosion (huge|large|medium|small|tiny|nuke)\.wav$", 4, "file"),
    # 5 dog bark
    ("qabcs-data", r"/all/noises/(dog|dogmatix)\.ogg$", 5, "file"),
    ("scorched3d-data", r"/dog\d?\.wav$", 5, "file"),
    ("trophy-data", r"/dog\.wav$", 5, "file"),
    ("etw-data", r"/dog\.wav$", 5, "file"),
    ("tuxpaint-stamps-default", r"/dogs/dog\.ogg$", 5, "file"),
    ("mate-media-common", r"/bark\.ogg$", 5, "file"),
    # One short bark at 8 kHz.
    ("xemacs21-basesupport", r"/etc/sounds/bark\.wav$", 5, "file"),
    # Two single barks of a real dog (0.14 s and 0.17 s).
    ("scratch", r"/Media/Sounds/Animal/Dog[12]\.wav$", 5, "file"),
    # 6 scream or shout
    ("netpanzer-data", r"/scream_(1|2|ohgod)\.wav$", 6, "file"),
    ("scorched3d-data", r"/scream(ing|\d)\.wav$", 6, "file"),
    ("hannah-data", r"/scream\.wav$", 6, "file"),
    ("freedink-data", r"/wscream\.wav$", 6, "file"),
    ("btanks-data", r"/kamikaze-scream\.ogg$", 6, "file"),
    ("wordwarvi-sound", r"/(fallingscreamhi|aaaah_it_burns|help_up_here|help_down_here|ow_my_spine|ooooof)\.ogg$", 6, "file"),
    ("warmux-data", r"/voices/(injured_\w+|death\d)\.ogg$", 6, "file"),
    ("micropolis-data", r"/aaah\.wav$", 6, "file"),
    ("etw-data", r"/ouch2?\.wav$", 6, "file"),
    # Death screams of human men, women, old men and dwarves.
    ("wesnoth-1.16-data", r"/core/sounds/(human(-female|-old)?|dwarf)-die-\d\.ogg$", 6, "file"),
    # Death screams of the human units (voiced, 0.4-4 s). Factions ship
    # reworked copies of one take under one name, so the name is the group.
    ("megaglest-data", r"/sounds/(archer|archmage|axe_thrower|battlemage|guard|initiate|princess|spearman|swordman|technician|valkyrie|worker)_die\d\.wav$", 6,
     r"lang:/sounds/(\w+_die\d)\.wav$"),
    # A long falling man's scream; a war cry; a man's and a woman's death cry.
    ("starfighter-data", r"/sound/maledeath\.ogg$", 6, "file"),
    ("flare-game", r"/soundfx/(male_die|female_die|powers/warcry)\.ogg$", 6, "file"),
    # Shouted "Nooo!" and "Kamikaze!" of 13 voice actors (the robot voice and
    # the copy of the default voice left out); one actor is one group.
    ("hedgewars-data", r"/voices/(British|Default|Default_es|Default_pl|Default_ru|Default_uk|HillBilly|Mobster|Pirate|Russian|Russian_pl|Singer|Surfer)/(Nooo|Kamikaze)\.ogg$", 6,
     r"lang:/voices/(\w+)/"),
    # A woman's and a man's scream from a children's sound library.
    ("scratch", r"/Media/Sounds/Human/Scream-(female|male1)\.wav$", 6, "file"),
    # 7 speech: spoken descriptions and words of children's programs
    ("tuxpaint-stamps-default", r"_desc_(fr|ru|ro|ca|bg|es|be|el|da)\.ogg$", 7,
     r"lang:_desc_(\w+)\.ogg$"),
    ("ktuberling-data", r"/sounds/(de|en|es|fr|it|nl|pt|ru|sl|ca|da|fi|gl)/[^/]+\.ogg$", 7,
     r"lang:/sounds/(\w+)/"),
    ("qabcs-data", r"/abcs/(en|de|fr|ru|pl)/sounds/words/[^/]+\.ogg$", 7,
     r"lang:/abcs/(\w+)/sounds/"),
    # 0 background: music, ambience, animals and objects outside the classes
    ("btanks-data", r"/music/[^/]+\.ogg$", 0, "file"),
    ("btanks-data", r"/(city|forest|country|swamp|horror|helicopter|train|tank-move|engine-car|man-steps|fire)\.ogg$", 0, "file"),
    ("enigma-data", r"/music/[^/]+\.ogg$", 0, "file"),
    ("powermanga-data", r"/music_\w+\.ogg$", 0, "file"),
    ("tuxmath-data", r"/\d\d_\w+\.ogg$", 0, "file"),
    ("warmux-data", r"/music/.+\.ogg$", 0, "file"),
    ("scorched3d-data", r"/(rain|oceanwaves|birds\d|birdchirp\d|frogs|citysounds|factoryloop1|cheeringloop|bees|cows|sheep|rooster|gull\d|helicopter|cessna|jet|splash|moo|tankmove|movement)\.wav$", 0, "file"),
    ("minetest-data", r"/(env_sounds_\w+\.\d|fire_\w+(\.\d)?|carts_cart_moving\.\d|default_\w+_footstep\.\d|default_dig_\w+(\.\d)?|default_place_node(_\w+)?\.\d|default_furnace_active|default_chest_(open|close)|doors_door_open|doors_fencegate_open)\.ogg$", 0, "file"),
    ("etw-data", r"/crowd\d*\.wav$", 0, "file"),
    # Animals, coughs, laughs, sneezes, steps and passing vehicles: voices and
    # noises next to the classes (a howl is no bark, a laugh no scream).
    ("scratch", r"/Media/Sounds/(Animal/(Bird|Crickets|Duck|Goose|Horse|HorseGallop|Kitten|Meow|Owl|Rooster|WolfHowl)|Human/(Cough-female|Cough-male|Laugh-female|Laugh-male[12]|Sneeze-female|Sneeze-male|Footsteps-1)|Effects/(Bubbles|CarPassing|MotorcyclePassing|DoorCreak|Plunge|Ripples))\.wav$", 0, "file"),
    ("lmms-common", r"/samples/(beats|bassloopes|instruments|misc|effects)/[^/]+\.ogg$", 0, "file"),
    ("qabcs-data", r"/all/noises/(accordion|aeoline|airplane|bagpipes|bass_drum|bear|bicycle|bird|calf|cat|cello|clarinet|clock|cow|crow|cymbals|deer|drums|duck|electric_guitar|elephant|excavator|flute|frog|goose|grand_piano|guitar|harmonica|harp|helicopter|horse|keyboard|lion|maracas|oboe|organ|owl|piano|pig|rooster|saxophone|sheep|sparrow|tiger|timpani|tractor|train|trumpet|ukulele|violin|xylophone|zipper|zither)\.ogg$", 0, "file"),
]
