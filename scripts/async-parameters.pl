#!/usr/bin/perl
# Prints file:line for every function declared in the given headers that returns Async and takes
# a view (string_view, span) or a reference, unless a comment within the three lines above (or
# the line itself) says "awaited in place". A lazily started coroutine keeps its parameters: a
# view or a reference into the caller's frame dangles once the call is handed to a task group.
use strict;
use warnings;
my $angle = qr/(<(?:[^<>]++|(?-1))*>)/;
my $parens = qr/(\((?:[^()]++|(?-1))*\))/;
my $status = 0;
for my $file (@ARGV) {
  open(my $fh, '<', $file) or next;
  local $/;
  my $text = <$fh>;
  close $fh;
  while ($text =~ /\bAsync$angle\s+((?:\w+::)*~?\w+)\s*$parens/g) {
    my ($name, $params) = ($2, $3);
    my $start = $-[0];
    my $line_start = rindex($text, "\n", $start) + 1;
    my $prev_start = $line_start;
    for (1 .. 3) {
      last if $prev_start <= 0;
      $prev_start = rindex($text, "\n", $prev_start - 2) + 1;
    }
    my $line_end = index($text, "\n", $start);
    my $context = substr($text, $prev_start, $line_end - $prev_start);
    next if $context =~ /awaited in place/i;
    my $inner = substr($params, 1, -1);
    next unless $inner =~ /string_view|\bspan\s*</ || $inner =~ /&/;
    my $line = 1 + (substr($text, 0, $start) =~ tr/\n//);
    print(("$file:$line: $name$params" =~ s/\s+/ /gr), "\n");
    $status = 1;
  }
}
exit $status;
