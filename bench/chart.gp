# Ratio chart of the benchmark suite: each peer's figure over qm scan's, per data set, on a
# log scale (above 1: the peer needs more). Top row warm: wall, CPU, memory; bottom row
# (npanels = 6) cold, the page cache emptied before every run: wall, CPU, bytes from the disk.
# gnuplot -e "datafile='...'; outfile='....svg'; npeers=4; npanels=6; charttitle='...'" bench/chart.gp
if (!exists("npanels")) npanels = 3
set terminal svg size 1200,(npanels > 3 ? 860 : 460) dynamic font "sans,11" background rgb "white"
set output outfile
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 10
set yrange [0.05:200]
set grid ytics lc rgb "#dddddd"
set xtics rotate by -20 noenhanced
set key top left noenhanced font ",9"
set xrange [-0.6:*]
set ylabel "peer / qm scan"
set multiplot layout (npanels > 3 ? 2 : 1),3 title charttitle noenhanced
panels = "Wall CPU Memory Wall CPU Disk"
do for [k=0:npanels - 1] {
  set title (k == 5 ? "Read from disk" : word(panels, k + 1)).(k < 3 ? ", warm" : ", cold (page cache emptied)")." (peer / qm scan)"
  # The aims, warm: every peer at least twice qm's wall time, and at least its memory.
  unset arrow; unset label
  if (k == 0) { set arrow 1 from graph 0, first 2 to graph 1, first 2 nohead dt 2 lc rgb "#c0392b"; set label 1 "aim" at graph 0.98, first 2.4 right tc rgb "#c0392b" }
  if (k == 2) { set arrow 2 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "#c0392b"; set label 2 "aim" at graph 0.98, first 1.2 right tc rgb "#c0392b" }
  plot for [i=1:npeers] datafile using (column(1 + k * npeers + i)):xtic(1) title columnheader(1 + k * npeers + i)
}
unset multiplot
