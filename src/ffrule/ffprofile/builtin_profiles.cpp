// The eight profiles installed when the configuration holds none. Their
// templates are kept character for character: operators compare them with
// what older installations stored.
#include "ffrule/ffprofile/ffprofile.h"

namespace ffrule::ffprofile {

namespace {

// One row of the built-in table; BuiltinProfiles turns it into a profile record.
struct Builtin {
  // Copied to the profile's name as it stands, so a NAME line inside the template plays no part
  // here.
  const char* name;
  // The template: optional // lines, the ffmpeg word, arguments with ${...} placeholders, then
  // optional NAME and WHERE parts. Profile::MakeStartComand drops the // lines, strips the ffmpeg
  // word and cuts off NAME and WHERE before it fills in the values.
  const char* command;
};

// Table order fixes the ids: the first row becomes 1 and the last 8. ProfileStore::MakeStartupList
// sets its id counter to a literal 8, so adding or removing a row means changing that number too.
// The JSON array after WHERE declares variables of the template: in "HD h264", cv has the command
// "-c:v $value", so the value libx264 puts "-c:v libx264" in place of ${cv}. "SD+HD  h264" holds
// ${o} twice and so takes two output values, the first one for the first place.
const Builtin kBuiltins[] = {
    {"SD h264",
     "ffmpeg -re -y -hide_banner -i ${i} -map 0:0 -map 0:1 -c:v h264_nvenc -gpu 0 -preset fast "
     "-profile:v main -filter:v yadif -forced-idr 1 -b:v 1M -c:a aac -b:a 128k -r 25 -g 8 "
     "-keyint_min 13 -f mpegts ${o}"},
    {"HD h264",
     "ffmpeg -y -hide_banner -i ${i} -map 0:0 -map 0:1 ${cv} ${gpu} -preset fast  -profile:v main  "
     "-filter:v yadif  -forced-idr 1  -b:v 4M  -c:a aac  -b:a 128k  -r 25 -g 8 -keyint_min 13  "
     "-f mpegts ${o}\n"
     "\tWHERE \n"
     "\t[\n"
     "\t\t{\n"
     "\t\t\t\"desc\": \"gpu\",\n"
     "\t\t\t\"data\": {\n"
     "\t\t\t\t\"name\": \"GPU\",\n"
     "\t\t\t\t\"description\": \"Select GPU which stream will use, set empty if you don't use "
     "GPU\",\n"
     "\t\t\t\t\"command\": \"-gpu $value\",\n"
     "\t\t\t\t\"default\": \"\"\n"
     "\t\t\t}\n"
     "\t\t},\n"
     "        {\n"
     "            \"desc\": \"cv\",\n"
     "            \"data\": {\n"
     "                \"name\": \"Video codec\",\n"
     "                \"description\": \"To copy original codec set copy\",\n"
     "                \"command\": \"-c:v $value\",\n"
     "                \"default\": \"\",\n"
     "                \"extension\": {\n"
     "                    \"type\": \"select\",\n"
     "                    \"options\": [\n"
     "                        \"h264_nvenc\",\n"
     "                        \"libx264\",\n"
     "                        \"libx265\",\n"
     "                        \"hevc_nvenc\",\n"
     "                        \"libaom-av1\",\n"
     "                        \"libvpx\",\n"
     "                        \"libvpx-vp9\",\n"
     "                        \"copy\"\n"
     "                    ]\n"
     "                }\n"
     "            }\n"
     "        }\n"
     "\t]\n"
     "\t"},
    {"SD+HD  h264",
     "ffmpeg  -re  -y -hide_banner  -stream_loop -1  -i ${i}  -gpu 1  -r 30000/1001 -g 8 "
     "-keyint_min 13  -preset fast  -profile:v main  -filter:v yadif  -forced-idr 1  -c:v "
     "h264_nvenc  -b:v 4M  -c:a aac  -b:a 128k  -f mpegts ${o}  -r 30000/1001 -g 8 -keyint_min 13  "
     "-preset fast  -profile:v main  -filter:v yadif  -forced-idr 1  -vf scale=568:-1  -c:v "
     "h264_nvenc  -b:v 1M  -c:a aac  -b:a 128k  -f mpegts ${o}"},
    {"ACC",
     "ffmpeg -readrate 1 -y -hide_banner -stream_loop -1 -vcodec copy -acodec aac -i ${i} ${o}"},
    {"Logo adding",
     "// Add a logo to the video\n"
     "ffmpeg -i ${i} ${logo} -filter_complex "
     "\"[1][0]scale2ref=oh*mdar:ih*0.2[logo][video];[video][logo]overlay=(main_w-overlay_w)-${x}:${"
     "y}\" -y ${o}\n"
     "NAME \"Logo adding\"\n"
     "WHERE\n"
     "[\n"
     "    { \"desc\": \"logo\",\n"
     "        \"data\": {\n"
     "            \"name\": \"Logo path\",\n"
     "            \"description\": \"Print the path to the image file with the logo\",\n"
     "            \"command\": \"-i $value\",\n"
     "            \"default\": \"\"\n"
     "        }\n"
     "    },\n"
     "    {\n"
     "        \"desc\": \"x\",\n"
     "        \"data\": {\n"
     "            \"name\": \"Shift along the X axis\",\n"
     "            \"description\": \"Offset from the top right corner along the X axis\",\n"
     "            \"command\": \"$value\",\n"
     "            \"default\": \"\"\n"
     "        }\n"
     "    },\n"
     "    {\n"
     "        \"desc\": \"y\",\n"
     "        \"data\": {\n"
     "            \"name\": \"Shift along the Y axis\",\n"
     "            \"description\": \"Offset from the top right corner along the Y axis\",\n"
     "            \"command\": \"$value\",\n"
     "            \"default\": \"\"\n"
     "        }\n"
     "    }\n"
     "]"},
    {"Remove sound",
     "// Remove sound from video\n"
     "ffmpeg -i ${i} -an -c:v copy ${o}\n"
     "NAME \"Remove sound\""},
    {"SIMPLE TESTCARD",
     "// Simple testcard with 8 color bars and 1kHz tone\n"
     "// You don't need any input file, just run it\n"
     "ffmpeg -re -f lavfi -i  pal100bars=size=1920x1080:rate=25 -c:v libx264 -g 12 -b:v 2M -f "
     "mpegts ${o}\n"
     "NAME \"SIMPLE TESTCARD\""},
    {"Static file streaming",
     "// Streaming a static file\n"
     "ffmpeg -re -stream_loop -1 -i ${i} -vcodec mpeg4 -aspect 16:9 -f mpegts ${o}\n"
     "NAME \"Static file streaming\""},
};

}  // namespace

// Builds new records on each call, so the caller may keep and change the list without touching an
// earlier one.
ProfileList BuiltinProfiles() {
  ProfileList list;
  int64_t id = 0;
  for (const Builtin& b : kBuiltins) {
    auto p = std::make_shared<Profile>();
    p->Name = b.name;
    p->Command = b.command;
    // Takes the variables and drops any declaration error. Declared ones come first, then one for
    // each ${i} and ${o} in the text: "HD h264" gives gpu, cv, i, o, while "SIMPLE TESTCARD",
    // which has no ${i}, gives just o.
    p->Variables.Variable = variables::findVariablesFromInput(p->Command).value;
    // The id is raised before use, so numbering starts at 1. p is moved from here, which is why
    // its fields are filled first.
    list.push_back(std::make_shared<ProfileListElement>(ProfileListElement{++id, std::move(p)}));
  }
  return list;
}

}  // namespace ffrule::ffprofile
